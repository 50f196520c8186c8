#pragma once
// Callers waiting for answers, per key, in the order their calls were queued.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "pakto/error.h"
#include "pakto/feature.h"

namespace callbackqueue {

using Callback = std::function<void(std::shared_ptr<const pakto::Response>, std::optional<pakto::Failure>)>;

class CallbackQueue {
 public:
  // Appends the callback, then runs tryFn under the same lock so that the order of
  // callbacks matches the order of the calls; a failing tryFn takes it out again.
  tl::expected<void, pakto::Failure> TryQueue(const std::string& key,
                                              const std::function<tl::expected<void, pakto::Failure>()>& tryFn,
                                              Callback callback);
  // The oldest callback of the key, removed.
  std::optional<Callback> Dequeue(const std::string& key);
  // Forgets every waiting callback without calling it.
  void Clear();
  size_t Size(const std::string& key);

 private:
  std::shared_mutex callbacksMutex_;
  std::map<std::string, std::deque<Callback>> callbacks_;
};

}  // namespace callbackqueue
