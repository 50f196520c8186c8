#pragma once
// The queue of outgoing calls: each call is encoded once, when it is queued.
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>

#include "records/error.h"
#include "rpc/message.h"

namespace paktoj {

struct RequestBundle {
  ::paktoj::Call Call;
  std::string Data;  // the encoded frame, sent unchanged
};

// First in, first out; a capacity of 0 or less means unbounded.
class RequestQueue final {
 public:
  explicit RequestQueue(int capacity) : capacity_(capacity) {}

  void Init();
  bool IsEmpty();
  bool IsFull();
  std::optional<RequestBundle> Peek();
  std::optional<RequestBundle> Pop();
  // "request queue is full, cannot push new element" at capacity.
  pakto::Result<void> Push(RequestBundle element);
  size_t Size();

 private:
  std::deque<RequestBundle> elements_;
  int capacity_;
  std::shared_mutex mutex_;
};

}  // namespace paktoj
