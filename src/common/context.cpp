/*
 * Spreads cancellation from a parent context to its children and ends contexts at their deadline.
 * A child registers a hook with its parent that refers to it weakly, and its destructor takes the
 * hook out again; a timeout is an entry in one shared timer queue. The first cancel wins and fixes
 * whether the deadline was the cause. It wakes the waiters, then runs the callbacks with the lock
 * released.
 */
#include "common/context.h"

#include <thread>

namespace common {

namespace {
// One thread serves every context deadline, so WithTimeout costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static auto* t = new DeadlineTimer();  // never destroyed: contexts may outlive static teardown
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    std::lock_guard lk(mu_);
    entries_.emplace(at, Entry{std::move(ctx), std::move(fire)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The new entry may be due before the one the thread is sleeping for, so it must look at the
    // queue again.
    cv_.notify_all();
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      Entry e = std::move(it->second);
      entries_.erase(it);
      // Firing runs callbacks, and one that creates another timeout needs mu_ in Add. An entry
      // whose context has already gone does nothing.
      lk.unlock();
      if (auto c = e.ctx.lock()) e.fire(*c);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Entry> entries_;
  bool started_ = false;
};
}  // namespace

ContextPtr Context::Background() { return ContextPtr(new Context()); }

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  if (parent) {
    c->parent_ = parent;
    std::weak_ptr<Context> weak = c;
    // With a parent already cancelled the hook runs at once and the id is 0, which OnCancel gives
    // to no stored callback, so the destructor's Unregister finds nothing to erase.
    c->parentHook_ = parent->OnCancel([weak] {
      if (auto child = weak.lock()) child->Cancel();
    });
  }
  return c;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration d) {
  ContextPtr c = WithCancel(parent);
  DeadlineTimer::Instance().Add(Clock::now() + d, c, [](Context& ctx) { ctx.cancelInternal(true); });
  return c;
}

Context::~Context() {
  if (auto p = parent_.lock()) p->Unregister(parentHook_);
}

void Context::Cancel() { cancelInternal(false); }

void Context::cancelInternal(bool deadline) {
  std::map<int, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    deadline_ = deadline;
    cbs.swap(callbacks_);
    // Marked in the same locked step that empties callbacks_, so Unregister finds an id either
    // still pending or running, with no gap between.
    for (const auto& kv : cbs) running_.insert(kv.first);
    runner_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) {
    fn();
    std::lock_guard lk(mu_);
    running_.erase(id);
    cv_.notify_all();
  }
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool Context::DeadlineExceeded() const {
  std::lock_guard lk(mu_);
  return done_ && deadline_;
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock lk(mu_);
  return !cv_.wait_until(lk, t, [this] { return done_; });
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return done_; });
}

int Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!done_) {
      int id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::Unregister(int id) {
  std::unique_lock lk(mu_);
  callbacks_.erase(id);
  // Waiting here would deadlock, since the callback would wait for its own end.
  if (runner_ == std::this_thread::get_id()) return;  // from inside a callback
  cv_.wait(lk, [&] { return running_.count(id) == 0; });
}

}  // namespace common
