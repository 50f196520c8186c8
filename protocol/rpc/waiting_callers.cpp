/*
 * Pairs call ids with callbacks under one mutex: Add registers a waiter, and Take, Deliver and
 * TakeAll remove it before anyone acts on it, so two competing outcomes cannot both find the same
 * entry.
 */
#include "rpc/waiting_callers.h"

namespace paktoj {

bool WaitingCallers::Add(const std::string& id, std::string action, AnswerCallback callback) {
  std::lock_guard lk(mu_);
  // emplace leaves an existing entry untouched, so the first waiter for an id keeps its place.
  return waiters_.emplace(id, Waiter{std::move(action), std::move(callback)}).second;
}

std::optional<WaitingCallers::Waiter> WaitingCallers::Take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return std::nullopt;
  Waiter w = std::move(it->second);
  waiters_.erase(it);
  return w;
}

bool WaitingCallers::Deliver(const std::string& id, std::shared_ptr<const pakto::Response> confirmation,
                             std::optional<pakto::Failure> error) {
  // Taken out under the lock, called outside it: exactly once, and a callback may
  // queue the next call.
  auto w = Take(id);
  if (!w) return false;
  // An empty callback still counts as delivered.
  if (w->callback) w->callback(std::move(confirmation), std::move(error));
  return true;
}

std::vector<WaitingCallers::Waiter> WaitingCallers::TakeAll() {
  std::vector<Waiter> out;
  std::lock_guard lk(mu_);
  out.reserve(waiters_.size());
  for (auto& [id, w] : waiters_) out.push_back(std::move(w));
  // The loop moved the values out but left the ids in the map.
  waiters_.clear();
  return out;
}

size_t WaitingCallers::Size() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

}  // namespace paktoj
