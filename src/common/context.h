#pragma once
// Cancellation context: long-running tasks wait on it instead of sleeping blindly.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace common {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled by itself.
  static ContextPtr Background();
  // A child that is cancelled with its parent or by Cancel().
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also cancelled once the duration has passed.
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration d);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Done() const;
  // True when the deadline (not an explicit cancel) ended the context.
  bool DeadlineExceeded() const;

  // Waits for the duration; false when the context was cancelled first.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until cancelled.
  void Wait() const;

  // Runs fn on cancellation (at once when already cancelled). Returns an id for Unregister.
  int OnCancel(std::function<void()> fn);
  // After it returns the callback no longer runs: one that a cancel on another thread has
  // already taken is waited for, so the caller may free what it touches.
  void Unregister(int id);

 private:
  Context() = default;
  void cancelInternal(bool deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  bool deadline_ = false;
  int nextId_ = 1;
  std::map<int, std::function<void()>> callbacks_;
  std::set<int> running_;  // taken by the cancel, not yet finished
  std::thread::id runner_;
  std::weak_ptr<Context> parent_;
  int parentHook_ = 0;
  std::shared_ptr<void> timer_;
};

}  // namespace common
