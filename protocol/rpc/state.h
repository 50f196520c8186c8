#pragma once
// The record of the one call that is waiting for its answer.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "records/feature.h"
#include "rpc/frames.h"

namespace paktoj {

// At most one outstanding call: a second AddPendingRequest never replaces the first.
class ClientState final : public PendingRequestLookup {
 public:
  void AddPendingRequest(const std::string& requestId, std::shared_ptr<const pakto::Request> req);
  void ClearPendingRequests();
  void DeletePendingRequest(const std::string& requestId);
  std::optional<std::shared_ptr<const pakto::Request>> GetPendingRequest(const std::string& requestId) override;
  bool HasPendingRequest();

 private:
  std::string requestID_;
  std::shared_ptr<const pakto::Request> pendingRequest_;
  std::mutex mutex_;
};

}  // namespace paktoj
