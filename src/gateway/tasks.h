#pragma once
// Small building blocks of the gateway's tasks: a resettable ticker that watches a context,
// a wait group and a one-shot boolean signal (the task group is common::TaskGroup).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/context.h"

namespace gateway {

using Duration = std::chrono::nanoseconds;

// A periodic timer. A tick that is missed while nobody waits is dropped, so a slow task does
// not get a burst of ticks afterwards.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // New period; the next tick comes one period from now. Periods below 1 ms are raised to it.
  void Reset(Duration period);
  Duration Period() const;
  // Waits for the next tick; false when the context was cancelled or the ticker stopped.
  bool Wait(const common::ContextPtr& ctx);
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Duration period_;
  Clock::time_point next_;
  bool stopped_ = false;
};

// Counts running tasks; Wait returns when the count is back at zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Delivers one boolean to one waiter. Later signals are dropped and never block.
class OneShot {
 public:
  void Signal(bool v);
  bool Wait();
  // The value, if it has been signalled within the time.
  std::optional<bool> WaitFor(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> value_;
};

}  // namespace gateway
