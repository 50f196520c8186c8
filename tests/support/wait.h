#pragma once
// Waiting for facts: poll a condition until it holds. The bound only limits how long a failing
// test takes; keep it generous (a loaded 2-core machine under the sanitizers is slow).
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::milliseconds kPatience{10000};

template <class Pred>
bool WaitUntil(Pred p, std::chrono::milliseconds bound = kPatience,
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return static_cast<bool>(p());
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Whether the thread (an id from gettid()) is blocked in the kernel (state S) and stays so
// for a few looks: inside a wait, not on its way to it. For checks that something wakes a
// waiter, which pass by chance when the wake comes before the wait.
inline bool ThreadBlocked(pid_t tid) {
  for (int look = 0; look < 3; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto name = stat.rfind(')');  // the state follows the command name
    if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'S') return false;
  }
  return true;
}

}  // namespace testsupport
