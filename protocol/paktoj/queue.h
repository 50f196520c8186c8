#pragma once
// The queue of outgoing calls: each call is encoded once, when it is queued.
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pakto/error.h"
#include "paktoj/message.h"

namespace paktoj {

struct RequestBundle {
  ::paktoj::Call Call;
  std::string Data;  // the encoded frame, sent unchanged
};

class RequestQueue {
 public:
  virtual ~RequestQueue() = default;
  virtual void Init() = 0;
  virtual bool IsEmpty() = 0;
  virtual bool IsFull() = 0;
  virtual std::optional<RequestBundle> Peek() = 0;
  virtual std::optional<RequestBundle> Pop() = 0;
  virtual pakto::Result<void> Push(RequestBundle element) = 0;
  virtual size_t Size() = 0;
};

// First in, first out; a capacity of 0 or less means unbounded.
class FIFOClientQueue final : public RequestQueue {
 public:
  explicit FIFOClientQueue(int capacity) : capacity_(capacity) {}

  void Init() override;
  bool IsEmpty() override;
  bool IsFull() override;
  std::optional<RequestBundle> Peek() override;
  std::optional<RequestBundle> Pop() override;
  // "request queue is full, cannot push new element" at capacity.
  pakto::Result<void> Push(RequestBundle element) override;
  size_t Size() override;

 private:
  std::deque<RequestBundle> elements_;
  int capacity_;
  std::shared_mutex mutex_;
};

}  // namespace paktoj
