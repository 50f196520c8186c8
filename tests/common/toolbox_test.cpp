#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "common/numbers.h"
#include "support/temp_dir.h"

namespace {

// One scan, two error texts: terminal frames and settings each keep the wording their
// operators already read.
TEST(Numbers, OneParserTwoErrorForms) {
  struct Case {
    const char* in;
    const char* frame;    // ParseInt's error, empty when it parses
    const char* setting;  // ParseSettingInt's error
  } cases[] = {
      {"-7", "", ""},
      {"+42", "", ""},
      {"12x", "parsing \"12x\": invalid syntax", "\"12x\" is not a decimal integer"},
      {"+-1", "parsing \"+-1\": invalid syntax", "\"+-1\" is not a decimal integer"},
      {"", "parsing \"\": invalid syntax", "\"\" is not a decimal integer"},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range",
       "\"99999999999999999999\" is out of range"},
      // Too many digits and junk after them: a syntax error for a frame, a range error for a setting.
      {"99999999999999999999x", "parsing \"99999999999999999999x\": invalid syntax",
       "\"99999999999999999999x\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto frame = common::ParseInt(c.in);
    auto setting = common::ParseSettingInt(c.in);
    EXPECT_EQ(frame ? "" : frame.error().Text(), c.frame);
    EXPECT_EQ(setting ? "" : setting.error().Text(), c.setting);
    if (frame && setting) EXPECT_EQ(*frame, *setting);
  }
  auto range = common::ParseInt("-99999999999999999999");
  ASSERT_FALSE(range);
  ASSERT_NE(range.error().As<common::NumberError>(), nullptr);
  EXPECT_EQ(range.error().As<common::NumberError>()->kind, common::NumberError::Range);
}

TEST(Files, ReadWithCapAndReplace) {
  testsupport::TempDir dir;
  const std::string path = dir / "settings.yaml";
  ASSERT_TRUE(common::WriteFileAtomic(path, "a: 1\n"));
  ASSERT_TRUE(common::WriteFileAtomic(path, "a: 22\n"));
  EXPECT_EQ(common::ReadFile(path).value_or("?"), "a: 22\n");
  EXPECT_EQ(common::ReadFile(path, 6).value_or("?"), "a: 22\n");
  auto big = common::ReadFile(path, 5);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), path + ": larger than 5 bytes");
  auto missing = common::ReadFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none") + ": No such file or directory");
  ASSERT_NE(missing.error().As<common::FileError>(), nullptr);
  EXPECT_EQ(missing.error().As<common::FileError>()->code, ENOENT);
  // No temporary file left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

}  // namespace
