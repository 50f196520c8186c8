#pragma once
// Wakes one sleeping thread with one system call on each side. A condition variable costs a
// third: the woken thread takes its mutex back marked as contended, and its next unlock wakes
// nobody at the price of a call. The work itself is guarded by the caller's own mutex.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace ws::detail {

class Doorbell {
 public:
  // Read before looking for work; Wait with it sleeps only if nobody rang since.
  std::uint32_t Rings() const noexcept { return rings_.load(std::memory_order_seq_cst); }

  void Wait(std::uint32_t seen) noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    // The kernel compares the word with `seen` before it sleeps: a ring in between is not lost.
    while (rings_.load(std::memory_order_seq_cst) == seen) {
      ::syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // No system call unless a thread sleeps.
  void Ring() noexcept {
    rings_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      ::syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
  }

 private:
  std::uint32_t* word() noexcept { return reinterpret_cast<std::uint32_t*>(&rings_); }

  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> rings_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace ws::detail
