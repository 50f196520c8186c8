/*
 * Keeps one request id and its request together under a mutex, with an empty id meaning that
 * nothing is pending, so a new call is accepted only after a delete or clear.
 */
#include "rpc/state.h"

namespace paktoj {

void ClientState::AddPendingRequest(const std::string& requestId, std::shared_ptr<const pakto::Request> req) {
  std::lock_guard lk(mutex_);
  if (requestId.empty() || !requestID_.empty()) return;
  requestID_ = requestId;
  pendingRequest_ = std::move(req);
}

void ClientState::ClearPendingRequests() {
  std::lock_guard lk(mutex_);
  requestID_.clear();
  pendingRequest_.reset();
}

void ClientState::DeletePendingRequest(const std::string& requestId) {
  std::lock_guard lk(mutex_);
  if (requestId != requestID_) return;
  requestID_.clear();
  pendingRequest_.reset();
}

std::optional<std::shared_ptr<const pakto::Request>> ClientState::GetPendingRequest(const std::string& requestId) {
  std::lock_guard lk(mutex_);
  // The empty test comes first because an empty requestId would otherwise match the cleared
  // record.
  if (requestID_.empty() || requestId != requestID_) return std::nullopt;
  return pendingRequest_;
}

bool ClientState::HasPendingRequest() {
  std::lock_guard lk(mutex_);
  return !requestID_.empty();
}

}  // namespace paktoj
