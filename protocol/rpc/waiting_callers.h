#pragma once
// Callers waiting for the answers to their calls, keyed by the call's unique id: every
// outcome (result, error, time-out, stop) reaches exactly the caller whose id it
// carries, exactly once.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/error.h"
#include "records/feature.h"

namespace paktoj {

using AnswerCallback = std::function<void(std::shared_ptr<const pakto::Response>, std::optional<pakto::Failure>)>;

class WaitingCallers {
 public:
  struct Waiter {
    std::string action;
    AnswerCallback callback;
  };

  // False when a caller already waits for the id (unique ids never repeat in practice).
  bool Add(const std::string& id, std::string action, AnswerCallback callback);
  // Takes the caller waiting for the id out of the table; none when nobody waits.
  std::optional<Waiter> Take(const std::string& id);
  // Hands the outcome to the caller waiting for the id; false when nobody waits.
  bool Deliver(const std::string& id, std::shared_ptr<const pakto::Response> confirmation,
               std::optional<pakto::Failure> error);
  // Takes every waiting caller out.
  std::vector<Waiter> TakeAll();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Waiter> waiters_;
};

}  // namespace paktoj
