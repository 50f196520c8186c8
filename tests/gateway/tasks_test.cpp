// The task group, the ticker and the one-shot signal the gateway's tasks are built on.
#include "gateway_fixture.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace gwtest {
namespace {

TEST(GatewayTasksDeathTest, FailureEscapingATaskIsLoggedAtFatalLevel) {
  EXPECT_EXIT(
      {
        common::TaskGroup g{logging::TaskGuard("gateway task")};
        g.Start([] { throw std::runtime_error("status pass broke"); });
        g.Join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"Something goes totally wrong:status pass broke\"");
}

TEST(GatewayTasks, TickerFollowsResetAndEndsWithTheContext) {
  // An hour unless the reset wakes the waiter; the test gives up long before and says so.
  gateway::Ticker t(1h);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  std::atomic<bool> ticked{false};
  std::atomic<pid_t> waiterTid{0};
  std::thread waiter([&] {
    waiterTid = ::gettid();
    ticked = t.Wait(ctx);
  });
  // The reset comes while the waiter waits, not before it looks at the ticker.
  ASSERT_TRUE(WaitUntil([&] { return waiterTid != 0 && testsupport::ThreadBlocked(waiterTid); }))
      << "the waiter never waited";
  t.Reset(20ms);
  bool shortened = WaitUntil([&] { return ticked.load(); });
  if (!shortened) ctx->Cancel();  // frees the waiter
  waiter.join();
  ASSERT_TRUE(shortened) << "the reset did not wake the waiter";
  EXPECT_TRUE(t.Wait(ctx));

  // A cancel while waiting ends the wait.
  const pid_t self = ::gettid();
  std::thread canceller([&] {
    if (!WaitUntil([&] { return testsupport::ThreadBlocked(self); })) ADD_FAILURE() << "the wait never began";
    ctx->Cancel();
  });
  t.Reset(10s);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.Wait(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the cancel did not wake the waiter";
  canceller.join();
  EXPECT_FALSE(t.Wait(ctx));  // already cancelled: no wait at all
}

TEST(GatewayTasks, OneShotKeepsTheFirstValueAndNeverBlocksLaterSenders) {
  gateway::OneShot s;
  EXPECT_FALSE(s.WaitFor(10ms).has_value());
  s.Signal(false);
  s.Signal(true);
  EXPECT_FALSE(s.Wait());
}

}  // namespace
}  // namespace gwtest
