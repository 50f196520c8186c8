#pragma once
// Waiting for facts: poll a condition until it holds. The bound only limits how long a failing
// test takes; keep it generous (a loaded 2-core machine under the sanitizers is slow).
#include <chrono>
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

}  // namespace testsupport
