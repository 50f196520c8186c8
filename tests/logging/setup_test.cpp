#include "logging/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "helpers.h"
#include "logging/datetime.h"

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

TEST(ParseISODatetime, DateAndTimeHalves) {
  auto cap = std::make_shared<testutil::Capture>();
  logging::Log().SetOutputs({cap});
  struct Case {
    const char* date;
    const char* time;
    common::SysTime want;
    const char* warning;
  } cases[] = {
      {"31.12.2024", "23:59:59", common::FromUTC(2024, 12, 31, 23, 59, 59), ""},
      {"07.03.2025", "7:05:00", common::FromUTC(2025, 3, 7, 7, 5, 0), ""},
      {"1.1.2024", "7:05:00", common::FromUTC(1970, 1, 1, 7, 5, 0), "Error parsing date: "},
      {"31.02.2024", "10:00:00", common::FromUTC(1970, 1, 1, 10, 0, 0), "Error parsing date: "},
      {"07.03.2025", "14:5:09", common::FromUTC(2025, 3, 7, 0, 0, 0), "Error parsing time: "},
      {"07.03.2025", "24:00:00", common::FromUTC(2025, 3, 7, 0, 0, 0), "Error parsing time: "},
      {"07.03.2025 ", "", common::FromUTC(1970, 1, 1, 0, 0, 0), "Error parsing date: "},
      // Days the time type cannot hold are bad dates, not an overflow.
      {"01.01.5400", "12:00:00", common::FromUTC(1970, 1, 1, 12, 0, 0), "Error parsing date: "},
      {"11.04.2262", "00:00:00", common::FromUTC(1970, 1, 1, 0, 0, 0), "Error parsing date: "},
      {"01.01.1677", "00:00:00", common::FromUTC(1970, 1, 1, 0, 0, 0), "Error parsing date: "},
      {"10.04.2262", "23:59:59", common::FromUTC(2262, 4, 10, 23, 59, 59), ""},
      {"01.01.1678", "00:00:00", common::FromUTC(1678, 1, 1, 0, 0, 0), ""},
  };
  for (const auto& c : cases) {
    size_t before = cap->Lines().size();
    EXPECT_EQ(logging::ParseISODatetime(c.date, c.time), c.want) << c.date << " " << c.time;
    auto lines = cap->Lines();
    if (*c.warning) {
      ASSERT_GT(lines.size(), before) << c.date;
      EXPECT_NE(lines[before].find("level=warning msg=\"" + std::string(c.warning)), std::string::npos) << lines[before];
    } else {
      EXPECT_EQ(lines.size(), before) << c.date;
    }
  }
  logging::Log().SetOutputs({logging::StderrOutput()});
}

}  // namespace
