/*
 * Blocking primitives for the gateway's tasks: a periodic timer, a counter to wait on and a flag
 * set once. Each changes its state under its mutex and then notifies, while waiters recheck that
 * state under the same mutex. The timer has no thread of its own; ticks are worked out inside
 * Wait.
 */
#include "gateway/tasks.h"

#include <algorithm>


namespace gateway {

namespace {
constexpr Duration kMinPeriod = std::chrono::milliseconds(1);
}

Ticker::Ticker(Duration period) : period_(std::max(period, kMinPeriod)), next_(Clock::now() + period_) {}

Ticker::~Ticker() { Stop(); }

void Ticker::Reset(Duration period) {
  std::lock_guard lk(mu_);
  period_ = std::max(period, kMinPeriod);
  next_ = Clock::now() + period_;
  // Wakes a waiter still sleeping until the old deadline.
  cv_.notify_all();
}

Duration Ticker::Period() const {
  std::lock_guard lk(mu_);
  return period_;
}

bool Ticker::Wait(const common::ContextPtr& ctx) {
  // Registered before taking the lock: OnCancel runs the callback at once when the
  // context is already done.
  int hook = 0;
  if (ctx) {
    hook = ctx->OnCancel([this] {
      // Taking the lock keeps a cancellation from slipping between the Done check and the sleep.
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  bool ticked = false;
  {
    std::unique_lock lk(mu_);
    while (true) {
      if (stopped_ || (ctx && ctx->Done())) break;
      auto now = Clock::now();
      if (now >= next_) {
        // With a 10 s period and a tick due at 100, a call at 103 sets 110; one at 125 sets 135.
        next_ += period_;
        if (next_ <= now) next_ = now + period_;  // ticks missed meanwhile are dropped
        ticked = true;
        break;
      }
      cv_.wait_until(lk, next_);
    }
  }
  // Called with mu_ released, since the callback locks it.
  if (ctx) ctx->Unregister(hook);
  return ticked;
}

void Ticker::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  n_ += n;
  if (n_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return n_ <= 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return n_;
}

void OneShot::Signal(bool v) {
  std::lock_guard lk(mu_);
  // The first value wins; later signals are ignored.
  if (value_) return;
  value_ = v;
  cv_.notify_all();
}

bool OneShot::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return value_.has_value(); });
  return *value_;
}

std::optional<bool> OneShot::WaitFor(Duration d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [this] { return value_.has_value(); });
  return value_;
}

}  // namespace gateway
