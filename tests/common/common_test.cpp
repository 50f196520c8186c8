#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/time_text.h"
#include "common/wake_queue.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

struct CodeDetail : common::ErrorDetail {
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(Error, WrapKeepsTextAndTypedCause) {
  auto inner = common::Error::WithDetail("Error connecting to scale", CodeDetail(40));
  auto outer = common::Error::Wrap("camera front slot 1", inner);
  EXPECT_EQ(outer.Text(), "camera front slot 1: Error connecting to scale");
  ASSERT_NE(outer.As<CodeDetail>(), nullptr);
  EXPECT_EQ(outer.As<CodeDetail>()->code, 40);
  EXPECT_EQ(common::Error("plain").As<CodeDetail>(), nullptr);
}

TEST(Duration, TextForms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {250ms, "250ms"},      {90s, "1m30s"},     {240s + 520ms, "4m0.52s"},
      {3600s, "1h0m0s"},     {1500us, "1.5ms"},     {15s, "15s"},       {-2s, "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::FormatDuration(c.d), c.want) << c.want;
}

TEST(Time, Rfc3339) {
  auto t = common::FromUTC(2026, 3, 5, 7, 4, 9, 250000000);
  EXPECT_EQ(common::FormatRFC3339(t), "2026-03-05T07:04:09Z");
  EXPECT_EQ(common::FormatRFC3339Nano(t), "2026-03-05T07:04:09.25Z");
}

// A 32-bit board's time_t ends at 2038-01-19T03:14:07Z; the texts of later times (a
// central system's clock, a weighing stored then) must not wrap to 1901.
TEST(Time, CalendarBeyondThe32BitSecondCounter) {
  struct Case {
    common::SysTime t;
    const char* want;
    int weekday;
  } cases[] = {
      {common::FromUTC(2038, 1, 19, 3, 14, 7), "2038-01-19T03:14:07Z", 2},
      {common::FromUTC(2038, 1, 19, 3, 14, 8, 1), "2038-01-19T03:14:08.000000001Z", 2},
      {common::FromUTC(2040, 2, 29, 23, 59, 59, 500000000), "2040-02-29T23:59:59.5Z", 3},
      {common::FromUTC(2106, 2, 7, 6, 28, 16), "2106-02-07T06:28:16Z", 0},  // past 32 unsigned bits
      {common::FromUTC(1969, 12, 31, 23, 59, 59, 250000000), "1969-12-31T23:59:59.25Z", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::FormatRFC3339Nano(c.t), c.want);
    EXPECT_EQ(common::ToUTC(c.t).weekday, c.weekday) << c.want;
    // Local time: the zone's wall clock, or UTC where time_t cannot hold the instant;
    // never another century.
    auto local = common::ToLocal(c.t);
    EXPECT_LE(std::abs(local.year - common::ToUTC(c.t).year), 1) << c.want;
  }
}

TEST(Context, CancelWakesWaitersAndChildren) {
  auto root = common::Context::WithCancel(common::Context::Background());
  auto child = common::Context::WithCancel(root);
  std::atomic<pid_t> waiter{0};
  std::chrono::steady_clock::duration waited{};
  std::thread t([&] {
    waiter = ::gettid();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(child->WaitFor(10s));
    waited = std::chrono::steady_clock::now() - t0;
  });
  // The cancel comes while the child is waiting, not before it looks.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return waiter != 0 && testsupport::ThreadBlocked(waiter); }));
  root->Cancel();
  t.join();
  EXPECT_LT(waited, 5s) << "the cancel did not wake the waiter";
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(child->DeadlineExceeded());
}

// A task that unregisters its hook and then frees what the hook touches: Unregister must not
// return while a cancel on another thread is still inside that hook.
TEST(Context, UnregisterWaitsForTheHookACancelIsRunning) {
  for (int round = 0; round < 20; ++round) {
    auto ctx = common::Context::WithCancel(common::Context::Background());
    std::atomic<bool> entered{false}, release{false}, finished{false};
    int id = ctx->OnCancel([&] {
      entered = true;
      while (!release) std::this_thread::sleep_for(1ms);
      finished = true;
    });
    std::thread canceller([&] { ctx->Cancel(); });
    while (!entered) std::this_thread::sleep_for(1ms);
    std::atomic<bool> finishedWhenBack{false}, back{false};
    std::atomic<pid_t> ownerTid{0};
    std::thread owner([&] {
      ownerTid = ::gettid();
      ctx->Unregister(id);
      finishedWhenBack = finished.load();
      back = true;
    });
    // The hook is released once the owner waits inside Unregister (or has come back at once).
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return back || (ownerTid != 0 && testsupport::ThreadBlocked(ownerTid)); }));
    release = true;
    owner.join();
    canceller.join();
    EXPECT_TRUE(finishedWhenBack) << "round " << round;
  }
  // From inside its own hook, Unregister returns at once.
  auto ctx = common::Context::WithCancel(common::Context::Background());
  int id = 0;
  std::atomic<bool> ran{false};
  id = ctx->OnCancel([&] {
    ctx->Unregister(id);
    ran = true;
  });
  ctx->Cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, TimeoutEnds) {
  auto c = common::Context::WithTimeout(common::Context::Background(), 20ms);
  c->Wait();
  EXPECT_TRUE(c->DeadlineExceeded());
}

TEST(WakeQueue, SecondSignalWhilePendingIsDropped) {
  common::WakeQueue q;
  EXPECT_TRUE(q.Signal());
  EXPECT_FALSE(q.Signal());
  auto ctx = common::Context::Background();
  EXPECT_TRUE(q.WaitFor(ctx, 1s));
  EXPECT_FALSE(q.WaitFor(ctx, 5ms));
}

}  // namespace
