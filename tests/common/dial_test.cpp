// The one TCP dial against loopback ports: the next address after a refusal, and the three
// ways a wait for the handshake ends early.
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "common/dial.h"
#include "support/net.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Step = common::DialFailure::Step;

// The loopback addresses of the ports, in this order.
class Addresses {
 public:
  explicit Addresses(std::initializer_list<std::string> ports) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    for (const auto& p : ports) {
      addrinfo* r = nullptr;
      EXPECT_EQ(::getaddrinfo("127.0.0.1", p.c_str(), &hints, &r), 0);
      parts_.emplace_back(r, &::freeaddrinfo);
    }
    for (size_t i = 0; i + 1 < parts_.size(); ++i) parts_[i]->ai_next = parts_[i + 1].get();
  }
  ~Addresses() {
    for (auto& p : parts_) p->ai_next = nullptr;
  }
  const addrinfo* Head() const { return parts_.empty() ? nullptr : parts_.front().get(); }
  const addrinfo* At(size_t i) const { return parts_[i].get(); }

 private:
  std::vector<std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>> parts_;
};

TEST(Dial, RefusedAddressIsSkippedForTheNextOne) {
  testsupport::Listener open;
  Addresses list({testsupport::ClosedPort(), open.Port()});
  auto d = common::DialTCP(list.Head(), Clock::now() + 2s);
  ASSERT_TRUE(d.Ok()) << static_cast<int>(d.failure.step);
  EXPECT_EQ(d.address, list.At(1));
  ::close(d.fd);

  Addresses refused({testsupport::ClosedPort()});
  auto r = common::DialTCP(refused.Head(), Clock::now() + 2s);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.failure.step, Step::Connect);
  EXPECT_EQ(r.failure.err, ECONNREFUSED);
  EXPECT_EQ(r.failure.address, refused.At(0));

  EXPECT_EQ(common::DialTCP(nullptr, Clock::now() + 2s).failure.step, Step::NoAddress);
}

// A handshake that never completes ends at the deadline, or at once when cancelled; the
// next address is tried after a deadline unless the caller stops there.
TEST(Dial, UnansweredHandshakeEndsByDeadlineOrCancel) {
  testsupport::FullListener full;
  ASSERT_TRUE(full.Ready());
  testsupport::Listener open;
  Addresses list({full.Port(), open.Port()});

  auto start = Clock::now();
  auto stop = common::DialTCP(list.Head(), start + 200ms, common::DialOptions{true, nullptr});
  EXPECT_FALSE(stop.Ok());
  EXPECT_EQ(stop.failure.step, Step::Timeout);
  EXPECT_LT(Clock::now() - start, 2s);

  // Past the deadline the next address still gets its connect, which loopback completes at
  // once or not at all: either way the dial ends without waiting again.
  start = Clock::now();
  auto next = common::DialTCP(list.Head(), start + 200ms);
  if (next.Ok()) {
    EXPECT_EQ(next.address, list.At(1));
    ::close(next.fd);
  } else {
    EXPECT_EQ(next.failure.address, list.At(1));
  }
  EXPECT_LT(Clock::now() - start, 2s);

  auto ctx = common::Context::WithCancel(common::Context::Background());
  ctx->Cancel();
  start = Clock::now();
  auto cancelled = common::DialTCP(list.Head(), start + 10s, common::DialOptions{false, ctx});
  EXPECT_FALSE(cancelled.Ok());
  EXPECT_EQ(cancelled.failure.step, Step::Cancelled);
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
