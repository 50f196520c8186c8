/*
 * Keeps a first-in, first-out list of callbacks for each key, guarded by one mutex. TryQueue adds
 * a callback and runs its call in one locked step, and Dequeue later hands back the oldest. A key
 * whose list runs empty is erased, so Dequeue can treat an empty list as corruption and abort.
 */
#include "callbackqueue/callbackqueue.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace callbackqueue {

tl::expected<void, pakto::Failure> CallbackQueue::TryQueue(
    const std::string& key, const std::function<tl::expected<void, pakto::Failure>()>& tryFn, Callback callback) {
  std::unique_lock lk(callbacksMutex_);
  auto& list = callbacks_[key];
  list.push_back(std::move(callback));
  // Runs with the mutex held, so tryFn must not call back into this queue: the mutex is not
  // recursive.
  auto res = tryFn();
  if (!res) {
    // The list cannot have changed meanwhile: we held the lock.
    auto it = callbacks_.find(key);
    it->second.pop_back();
    if (it->second.empty()) callbacks_.erase(it);
  }
  return res;
}

std::optional<Callback> CallbackQueue::Dequeue(const std::string& key) {
  std::unique_lock lk(callbacksMutex_);
  auto it = callbacks_.find(key);
  if (it == callbacks_.end()) return std::nullopt;
  if (it->second.empty()) {
    std::fprintf(stderr, "Internal CallbackQueue inconsistency\n");
    std::abort();
  }
  Callback cb = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) callbacks_.erase(it);
  return cb;
}

void CallbackQueue::Clear() {
  std::unique_lock lk(callbacksMutex_);
  callbacks_.clear();
}

size_t CallbackQueue::Size(const std::string& key) {
  std::shared_lock lk(callbacksMutex_);
  auto it = callbacks_.find(key);
  return it == callbacks_.end() ? 0 : it->second.size();
}

}  // namespace callbackqueue
