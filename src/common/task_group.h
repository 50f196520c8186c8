#pragma once
// A group of short-lived threads of one owner, each run under the owner's task guard.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace common {

// Runs a task's body: the logging layer's guard (logging::TaskGuard) reports what escapes it
// instead of ending the process silently.
using TaskRunner = std::function<void(const std::function<void()>& body)>;

// Threads started with Start, all joined by Join. Finished threads are reaped on the next
// Start, so a process that runs for months does not collect them.
class TaskGroup {
 public:
  explicit TaskGroup(TaskRunner run);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Start(std::function<void()> fn);
  // A task that will be started later (StartReserved) or not at all (Unreserve); Join waits
  // for it meanwhile.
  void Reserve();
  void StartReserved(std::function<void()> fn);
  void Unreserve();
  // Joins every thread started so far (also those started while joining) and waits for
  // the reserved ones.
  void Join();
  // Waits until no task runs and none is reserved, without joining; false after the time.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // Number of threads not yet finished.
  int Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Shared with the threads: a task that ended its own group (and was detached) may still
  // report its end after the group is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::list<Task> tasks;
    int reserved = 0;
  };
  TaskRunner run_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace common
