// The task group, the ticker and the one-shot signal the gateway's tasks are built on.
#include "gateway_fixture.h"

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
  // An hour unless the reset takes effect; the test gives up long before and says so.
  gateway::Ticker t(1h);
  auto ctx = common::Context::WithCancel(common::Context::Background());
  std::atomic<bool> ticked{false};
  std::thread waiter([&] { ticked = t.Wait(ctx); });
  std::this_thread::sleep_for(50ms);
  t.Reset(20ms);
  bool shortened = WaitUntil([&] { return ticked.load(); }, 60s);
  if (!shortened) ctx->Cancel();  // frees the waiter
  waiter.join();
  ASSERT_TRUE(shortened) << "the reset did not shorten the wait";
  EXPECT_TRUE(t.Wait(ctx));

  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx->Cancel();
  });
  t.Reset(10s);
  EXPECT_FALSE(t.Wait(ctx));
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
