/*
 * Keeps the id and request of the one outstanding call under a mutex; an empty id means the slot
 * is free, so both fields change together.
 */
#include "paktoj/state.h"

namespace paktoj {

void clientState::AddPendingRequest(const std::string& requestId, std::shared_ptr<const pakto::Request> req) {
  std::lock_guard lk(mutex_);
  if (requestId.empty() || !requestID_.empty()) return;
  requestID_ = requestId;
  pendingRequest_ = std::move(req);
}

void clientState::ClearPendingRequests() {
  std::lock_guard lk(mutex_);
  requestID_.clear();
  pendingRequest_.reset();
}

void clientState::DeletePendingRequest(const std::string& requestId) {
  std::lock_guard lk(mutex_);
  // A late answer with another id must not free the slot of the current call.
  if (requestId != requestID_) return;
  requestID_.clear();
  pendingRequest_.reset();
}

std::optional<std::shared_ptr<const pakto::Request>> clientState::GetPendingRequest(const std::string& requestId) {
  std::lock_guard lk(mutex_);
  // Without the first test an empty id would match a free slot.
  if (requestID_.empty() || requestId != requestID_) return std::nullopt;
  return pendingRequest_;
}

bool clientState::HasPendingRequest() {
  std::lock_guard lk(mutex_);
  return !requestID_.empty();
}

std::shared_ptr<ClientState> NewClientState() { return std::make_shared<clientState>(); }

}  // namespace paktoj
