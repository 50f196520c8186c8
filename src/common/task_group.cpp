/*
 * Runs each task on a thread of its own and keeps the handles in a list inside a state block
 * shared with those threads. A task marks itself done under the lock and then notifies, which
 * wakes WaitIdle; Start clears out done entries and Join empties the list. Each Reserve needs one
 * StartReserved or Unreserve, or Join keeps waiting.
 */
#include "common/task_group.h"

namespace common {

TaskGroup::TaskGroup(TaskRunner run) : run_(std::move(run)) {}

TaskGroup::~TaskGroup() { Join(); }

void TaskGroup::Start(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard lk(st_->mu);
    auto& tasks = st_->tasks;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        // The iterator steps on before its node moves to the other list; the join waits until the
        // lock is free.
        finished.splice(finished.end(), tasks, it++);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{std::thread([st = st_, run = run_, fn = std::move(fn), done] {
                           run(fn);
                           {
                             std::lock_guard lk(st->mu);
                             done->store(true);
                           }
                           st->cv.notify_all();
                         }),
                         done});
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::Reserve() {
  std::lock_guard lk(st_->mu);
  st_->reserved++;
}

void TaskGroup::StartReserved(std::function<void()> fn) {
  // Start comes first so the task is listed before its reservation drops; otherwise Join could see
  // neither and return early.
  Start(std::move(fn));
  Unreserve();
}

void TaskGroup::Unreserve() {
  {
    std::lock_guard lk(st_->mu);
    st_->reserved--;
  }
  st_->cv.notify_all();
}

void TaskGroup::Join() {
  while (true) {
    std::list<Task> all;
    {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [this] { return st_->reserved <= 0 || !st_->tasks.empty(); });
      if (st_->tasks.empty()) return;
      // Joining uses a private list with the mutex free, because a running task needs it to set
      // done.
      all.swap(st_->tasks);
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

bool TaskGroup::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [this] {
    if (st_->reserved > 0) return false;
    for (const auto& t : st_->tasks) {
      if (!t.done->load()) return false;
    }
    return true;
  });
}

int TaskGroup::Running() const {
  std::lock_guard lk(st_->mu);
  int n = 0;
  for (const auto& t : st_->tasks) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace common
