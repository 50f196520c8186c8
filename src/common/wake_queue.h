#pragma once
// A wake-up queue of capacity 1: Signal never waits, and a wake-up while one is pending is dropped.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/context.h"

namespace common {

class WakeQueue {
 public:
  // Returns false when a wake-up was already pending (this one is dropped).
  bool Signal() {
    {
      std::lock_guard lk(mu_);
      if (pending_) return false;
      pending_ = true;
    }
    cv_.notify_one();
    return true;
  }

  // Waits up to d for a wake-up or until ctx is cancelled; true when a wake-up was taken.
  bool WaitFor(const ContextPtr& ctx, std::chrono::steady_clock::duration d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    int hook = ctx ? ctx->OnCancel([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    })
                   : 0;
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return pending_ || (ctx && ctx->Done()); });
    bool got = pending_;
    pending_ = false;
    lk.unlock();
    if (ctx && hook) ctx->Unregister(hook);
    return got;
  }

  bool Pending() const {
    std::lock_guard lk(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace common
