#include "gateway/tasks.h"

#include <algorithm>

#include "logging/log.h"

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
        next_ += period_;
        if (next_ <= now) next_ = now + period_;  // ticks missed meanwhile are dropped
        ticked = true;
        break;
      }
      cv_.wait_until(lk, next_);
    }
  }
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

TaskGroup::~TaskGroup() { Join(); }

void TaskGroup::Start(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            logging::RunTask("gateway task", fn);
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::Reserve() {
  std::lock_guard lk(mu_);
  reserved_++;
}

void TaskGroup::StartReserved(std::function<void()> fn) {
  Start(std::move(fn));
  Unreserve();
}

void TaskGroup::Unreserve() {
  {
    std::lock_guard lk(mu_);
    reserved_--;
  }
  cv_.notify_all();
}

void TaskGroup::Join() {
  while (true) {
    std::list<Task> all;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return reserved_ <= 0 || !tasks_.empty(); });
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) {
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // a task that ends its own group cannot wait for itself
      } else {
        t.thread.join();
      }
    }
  }
}

int TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace gateway
