#pragma once
// The record of the one call that is waiting for its answer.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pakto/feature.h"
#include "paktoj/frames.h"

namespace paktoj {

class ClientState : public PendingRequestLookup {
 public:
  virtual void AddPendingRequest(const std::string& requestId, std::shared_ptr<const pakto::Request> req) = 0;
  virtual void ClearPendingRequests() = 0;
  virtual void DeletePendingRequest(const std::string& requestId) = 0;
  virtual bool HasPendingRequest() = 0;
};

// At most one outstanding call: a second AddPendingRequest never replaces the first.
class clientState final : public ClientState {
 public:
  void AddPendingRequest(const std::string& requestId, std::shared_ptr<const pakto::Request> req) override;
  void ClearPendingRequests() override;
  void DeletePendingRequest(const std::string& requestId) override;
  std::optional<std::shared_ptr<const pakto::Request>> GetPendingRequest(const std::string& requestId) override;
  bool HasPendingRequest() override;

 private:
  std::string requestID_;
  std::shared_ptr<const pakto::Request> pendingRequest_;
  std::mutex mutex_;
};

std::shared_ptr<ClientState> NewClientState();

}  // namespace paktoj
