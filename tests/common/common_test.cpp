#include <gtest/gtest.h>

#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/time_text.h"
#include "common/wake_queue.h"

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

TEST(Context, CancelWakesWaitersAndChildren) {
  auto root = common::Context::WithCancel(common::Context::Background());
  auto child = common::Context::WithCancel(root);
  std::thread t([&] { EXPECT_FALSE(child->WaitFor(10s)); });
  std::this_thread::sleep_for(10ms);
  root->Cancel();
  t.join();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(child->DeadlineExceeded());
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
