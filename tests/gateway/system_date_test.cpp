#include "gateway_fixture.h"

#include <signal.h>

#include <stdexcept>

namespace gwtest {
namespace {

pakto10::types::DateTime At(const char* text) {
  auto t = pakto10::types::DateTime::Parse(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : pakto10::types::DateTime();
}

TEST(SystemDateText, WallClockOfTheReceivedZoneWithoutLeadingZeros) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2026-03-05T07:04:09Z", "2026-03-5 07:4:9"},
      {"2026-12-31T23:59:59Z", "2026-12-31 23:59:59"},
      {"2026-03-05T00:00:00Z", "2026-03-5 00:0:0"},
      {"2026-03-05T09:04:09+02:00", "2026-03-5 09:4:9"},  // the sender's zone, not UTC
      {"2026-03-01T01:30:00-05:00", "2026-03-1 01:30:0"},
      {"2040-02-29T12:00:05Z", "2040-02-29 12:0:5"},  // past a 32-bit time_t: not 1904
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::FormatSystemDate(At(c.in)), c.want) << c.in;
}

using SystemDateTest = GatewayTest;

TEST_F(SystemDateTest, RunsTheProgramWithSetAndTheTextInTheSendersZone) {
  ASSERT_TRUE(gateway::setSystemDate(At("2026-03-05T07:04:09Z"), datePath_.string()));
  ASSERT_TRUE(gateway::setSystemDate(At("2026-03-05T09:04:09+02:00"), datePath_.string()));
  // Two arguments, no shell; TZ makes `date` read the text in the zone it was written in.
  EXPECT_EQ(ReadFile(dir_ / "date-calls"),
            "--set|2026-03-5 07:4:9|QCS+00:00:00\n"
            "--set|2026-03-5 09:4:9|QCS-02:00:00\n");
  EXPECT_TRUE(log_->Has("Setting system date to: 2026-03-5 07:4:9")) << log_->Text();
}

TEST_F(SystemDateTest, FoundOnTheSearchPath) {
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir_.string() + ":" + oldPath).c_str(), 1);
  auto st = gateway::setSystemDate(At("2026-03-05T07:04:09Z"), "fake-date");
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadFile(dir_ / "date-calls"), "--set|2026-03-5 07:4:9|QCS+00:00:00\n");
}

TEST_F(SystemDateTest, MissingOrFailingProgramIsAnError) {
  auto missing = gateway::setSystemDate(At("2026-03-05T07:04:09Z"), "qelvo-no-such-date-program");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("executable file not found in $PATH"), std::string::npos);
  EXPECT_TRUE(log_->Has("Date binary not found, cannot set system date: ")) << log_->Text();

  auto failing = dir_ / "failing-date";
  WriteFile(failing, "#!/bin/sh\nexit 3\n", fs::perms::owner_all);
  auto st = gateway::setSystemDate(At("2026-03-05T07:04:09Z"), failing.string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exit status 3");
}

// The gateway blocks SIGINT in every thread for its watcher; `date` must not inherit that.
TEST_F(SystemDateTest, ProgramStartsWithTheInterruptUnblocked) {
  auto prog = dir_ / "mask-date";
  // The program reads its own mask after exec: the shell's mask while it waits for a child of
  // its own is not what it was started with.
  WriteFile(prog, "#!/bin/sh\nexec grep '^SigBlk:' /proc/self/status > '" + (dir_ / "mask").string() + "'\n",
            fs::perms::owner_all);
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto st = gateway::setSystemDate(At("2026-03-05T07:04:09Z"), prog.string());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st) << st.error().Text();
  std::string line = ReadFile(dir_ / "mask");
  ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << line;
  auto mask = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGINT - 1)), 0u) << line;
}

}  // namespace
}  // namespace gwtest
