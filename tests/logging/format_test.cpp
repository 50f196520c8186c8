#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "helpers.h"
#include "logging/log.h"

namespace {

using logging::Level;
using logging::Logger;
using logging::Record;

TEST(LogLine, ExactFormatWithSortedFieldsAndLocalTime) {
  testutil::BerlinTime tz;
  Record r{common::FromUTC(2026, 12, 14, 16, 20, 0, 123456789), Level::Info, "Available",
           {{"zeta", "a b"}, {"message", "CaptureProcess"}, {"alpha", ""}}};
  EXPECT_EQ(logging::FormatRecord(r),
            "time=\"Mon, 14 Dec 2026 17:20:00 +0100\" level=info msg=Available alpha= message=CaptureProcess "
            "zeta=\"a b\"");

  Record summer{common::FromUTC(2026, 7, 1, 10, 0, 0), Level::Warn, "", {}};
  EXPECT_EQ(logging::FormatRecord(summer), "time=\"Wed, 01 Jul 2026 12:00:00 +0200\" level=warning");
}

TEST(LogLine, QuotingRule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Available", "Available"},
      {"user@host/x-1.2_3^+", "user@host/x-1.2_3^+"},
      {"", ""},
      {"two words", "\"two words\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"Gr\xc3\xb6\xc3\x9f" "e", "\"Gr\xc3\xb6\xc3\x9f" "e\""},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::QuoteValue(c.in), c.want) << c.in;
}

TEST(Logger, LevelNamesAndFilter) {
  auto cap = std::make_shared<testutil::Capture>();
  Logger log;
  log.SetOutputs({cap});
  log.Debug("hidden at info");
  log.WithField("message", "readStatus").Warnf("scale {} offline", "s1");
  log.SetLevel(Level::Debug);
  log.Debugf("parts: {}", 3);
  log.Trace("hidden at debug");
  log.Error("bad");
  auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" level=warning msg=\"scale s1 offline\" message=readStatus\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" level=debug msg=\"parts: 3\"\n"), std::string::npos);
  EXPECT_NE(lines[2].find(" level=error msg=bad\n"), std::string::npos);
}

TEST(Logger, EveryOutputIsTriedAndAFailureIsReportedOnTheOthers) {
  struct Broken : logging::Output {
    std::string Write(std::string_view) override { return "disk full"; }
  };
  auto first = std::make_shared<testutil::Capture>();
  auto after = std::make_shared<testutil::Capture>();
  Logger log;
  log.SetOutputs({first, std::make_shared<Broken>(), after});
  testing::internal::CaptureStderr();
  log.Info("x");
  std::string err = testing::internal::GetCapturedStderr();
  for (auto* out : {first.get(), after.get()}) {
    auto lines = out->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" level=info msg=x\n"), std::string::npos);
    EXPECT_EQ(lines[1], "Failed to write to log, disk full\n");
  }
  EXPECT_EQ(err, "Failed to write to log, disk full\n") << "standard error hears of it even when not an output";
}

// Standard error a pipe or a socket (as the journal's) whose reader is gone: the process
// lives on (no SIGPIPE) and the file gets the line.
TEST(Logger, BrokenStandardErrorStillLogsToTheOtherOutputs) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    int saved = ::dup(2);
    int p[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, p) : ::pipe(p), 0);
    ::close(p[0]);
    ::dup2(p[1], 2);
    ::close(p[1]);
    logging::RecheckStandardError();
    auto file = std::make_shared<testutil::Capture>();
    Logger log;
    log.SetOutputs({logging::StderrOutput(), file});
    log.Warn("scale offline");
    ::dup2(saved, 2);
    ::close(saved);
    logging::RecheckStandardError();
    auto lines = file->Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" level=warning msg=\"scale offline\"\n"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("Failed to write to log, write /dev/stderr: Broken pipe", 0), 0u) << lines[1];
  }
}

TEST(LoggerDeathTest, FatalEndsWithExitCodeOne) {
  EXPECT_EXIT(
      {
        Logger log;
        log.WithField("message", "connection").Fatal("watchdog expired");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"watchdog expired\" message=connection");
}

TEST(LoggerDeathTest, FailureEscapingATaskIsFatalNotTerminate) {
  EXPECT_EXIT(
      {
        std::thread t([] { logging::RunTask("uploader", [] { throw std::runtime_error("bad row"); }); });
        t.join();
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"Something goes totally wrong:bad row\" task=uploader");
}

TEST(PlainLogger, DatePrefixOnStandardError) {
  testing::internal::CaptureStderr();
  logging::Plainf("No {}.yaml file found!", "scale-config");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d No scale-config\.yaml file found!\n)")))
      << err;
}

}  // namespace
