/*
 * Keeps calls in arrival order under a shared mutex, so the read-only checks in Peek, IsEmpty and
 * Size can run side by side while Push, Pop and Init exclude everyone else.
 */
#include "rpc/queue.h"

#include <mutex>

namespace paktoj {

void RequestQueue::Init() {
  std::unique_lock lk(mutex_);
  elements_.clear();
}

bool RequestQueue::IsEmpty() {
  std::shared_lock lk(mutex_);
  return elements_.empty();
}

bool RequestQueue::IsFull() {
  std::unique_lock lk(mutex_);
  // With capacity 2 a size of 2 is full, while 0 or -1 fails the first test, so a negative number
  // never reaches the cast.
  return capacity_ >= 1 && elements_.size() >= static_cast<size_t>(capacity_);
}

std::optional<RequestBundle> RequestQueue::Peek() {
  std::shared_lock lk(mutex_);
  if (elements_.empty()) return std::nullopt;
  return elements_.front();
}

std::optional<RequestBundle> RequestQueue::Pop() {
  std::unique_lock lk(mutex_);
  if (elements_.empty()) return std::nullopt;
  RequestBundle b = std::move(elements_.front());
  elements_.pop_front();
  return b;
}

pakto::Result<void> RequestQueue::Push(RequestBundle element) {
  std::unique_lock lk(mutex_);
  if (capacity_ >= 1 && elements_.size() >= static_cast<size_t>(capacity_))
    return pakto::Fail(pakto::Failure("request queue is full, cannot push new element"));
  elements_.push_back(std::move(element));
  return {};
}

size_t RequestQueue::Size() {
  std::shared_lock lk(mutex_);
  return elements_.size();
}

}  // namespace paktoj
