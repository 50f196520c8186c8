#include "logging/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "helpers.h"

namespace fs = std::filesystem;

namespace {

TEST(IsWriteable, OnlyADirectoryWithTheOwnerWriteBit) {
  testutil::TempDir d;
  fs::create_directories(d / "ok");
  fs::create_directories(d / "readonly");
  ::chmod((d / "readonly").c_str(), 0555);
  std::ofstream(d / "file") << "x";
  struct Case {
    std::string path;
    bool want;
    const char* message;
  } cases[] = {
      {d / "ok", true, ""},
      {d / "missing", false, "Path doesn't exist"},
      {d / "file", false, "Path isn't a directory"},
      {d / "readonly", false, "Write permission bit is not set on this file for user"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(logging::isWriteable(c.path), c.want) << c.path;
    std::string err = testing::internal::GetCapturedStderr();
    if (*c.message) {
      EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + std::string(c.message) + "\n")))
          << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(SetupLogger, ChoosesTheFileAndLevelWithoutReporting) {
  testutil::TempDir d;
  fs::create_directories(d / "brevik");
  struct Case {
    std::string preferred;
    bool debug;
    std::string wantFile;
  } cases[] = {
      {d / "brevik/", false, d / "brevik/qelvo-scale-reader.log"},
      {d / "absent/", true, d / "log/qelvo-scale-reader.log"},
  };
  for (const auto& c : cases) {
    logging::Logger log;
    logging::LoggerSettings s;
    s.preferredLogDir = c.preferred;
    s.fallbackLogFile = d / "log/qelvo-scale-reader.log";
    s.debugMode = c.debug;
    testing::internal::CaptureStderr();
    auto r = logging::ConfigureLogger(log, s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->logFile, c.wantFile);
    EXPECT_EQ(r->reporter, nullptr);
    log.WithField("message", "CaptureProcess").Info("Accepted capture");
    log.Debug("parts: [a b]");
    std::string err = testing::internal::GetCapturedStderr();
    std::string file = testutil::ReadFile(c.wantFile);
    EXPECT_TRUE(std::regex_search(
        file, std::regex(R"(^time="\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}" level=info msg="Accepted capture" message=CaptureProcess\n)")))
        << file;
    EXPECT_EQ(file.find("parts:") != std::string::npos, c.debug);
    // Standard error sees the same records, before the file.
    EXPECT_NE(err.find("msg=\"Accepted capture\""), std::string::npos);
    fs::remove(c.wantFile);
  }
}

}  // namespace
