#include "rpc/dispatcher.h"

#include "rpc/logger.h"

namespace paktoj {

ClientDispatcher::ClientDispatcher(std::shared_ptr<RequestQueue> queue, std::shared_ptr<ClientState> state)
    : requestQueue_(std::move(queue)), pendingRequestState_(std::move(state)) {}

ClientDispatcher::~ClientDispatcher() {
  Stop();
  if (pump_.joinable()) {
    if (pump_.get_id() == std::this_thread::get_id()) {
      pump_.detach();
    } else {
      pump_.join();
    }
  }
}

void ClientDispatcher::SetNetworkClient(std::shared_ptr<ws::WsClient> client) {
  std::unique_lock lk(mu_);
  network_ = std::move(client);
}

void ClientDispatcher::SetOnRequestCanceled(CanceledRequestHandler cb) {
  std::unique_lock lk(mu_);
  onRequestCancel_ = std::move(cb);
}

void ClientDispatcher::SetPendingRequestState(std::shared_ptr<ClientState> state) {
  std::unique_lock lk(mu_);
  pendingRequestState_ = std::move(state);
}

void ClientDispatcher::SetTimeout(Duration timeout) {
  std::unique_lock lk(mu_);
  timeout_ = timeout;
}

void ClientDispatcher::SetIdleTimeout(Duration d) {
  std::unique_lock lk(mu_);
  idle_ = d;
}

std::shared_ptr<ClientState> ClientDispatcher::state() {
  std::shared_lock lk(mu_);
  return pendingRequestState_;
}

std::shared_ptr<ws::WsClient> ClientDispatcher::network() {
  std::shared_lock lk(mu_);
  return network_;
}

bool ClientDispatcher::IsRunning() {
  std::shared_lock lk(mu_);
  return running_;
}

bool ClientDispatcher::IsPaused() {
  std::shared_lock lk(mu_);
  return paused_;
}

void ClientDispatcher::armTimer(Duration d) {
  timerDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  cv_.notify_all();
}

void ClientDispatcher::signalReady() {
  std::unique_lock lk(mu_);
  readySignal_ = true;  // a single slot: a second signal while one waits is the same signal
  cv_.notify_all();
}

void ClientDispatcher::Start() {
  // One joiner of the pump at a time: a Stop from another thread joins under the same lock.
  std::lock_guard jl(joinMu_);
  std::unique_lock lk(mu_);
  if (running_ && !stopRequested_) return;
  if (pump_.joinable()) {
    // The pump of an earlier Start is ending; wait for it so only one runs.
    lk.unlock();
    if (pump_.get_id() != std::this_thread::get_id()) pump_.join();
    lk.lock();
    if (running_) return;
  }
  running_ = true;
  stopRequested_ = false;
  requestSignal_ = false;
  readySignal_ = false;
  // A pause or a pending call left from before a Stop would keep every later call
  // from being sent or its answer from being matched.
  paused_ = false;
  if (pendingRequestState_) pendingRequestState_->ClearPendingRequests();
  timerDeadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(idle_);
  pump_ = std::thread([this] { messagePump(); });
}

void ClientDispatcher::Stop() {
  {
    std::unique_lock lk(mu_);
    if (!running_) return;
    stopRequested_ = true;
    cv_.notify_all();
  }
  std::lock_guard jl(joinMu_);
  if (pump_.joinable() && pump_.get_id() != std::this_thread::get_id()) pump_.join();
}

pakto::Result<void> ClientDispatcher::SendRequest(RequestBundle req) {
  if (!network()) return pakto::Fail(pakto::Failure("cannot SendRequest, no network client was set"));
  if (auto r = requestQueue_->Push(std::move(req)); !r) return r;
  std::unique_lock lk(mu_);
  if (running_) {
    requestSignal_ = true;
    cv_.notify_all();
  }
  return {};
}

bool ClientDispatcher::CompleteRequest(const std::string& requestId) {
  std::optional<RequestBundle> front;
  {
    std::lock_guard g(completeMu_);
    front = requestQueue_->Peek();
    if (!front) {
      Log()->Error("attempting to pop front of queue, but queue is empty");
      return false;
    }
    if (front->Call.UniqueId != requestId) {
      Log()->Errorf("internal state mismatch: received response for {} but expected response for {}", requestId,
                    front->Call.UniqueId);
      return false;
    }
    requestQueue_->Pop();
    if (auto st = state()) st->DeletePendingRequest(requestId);
  }
  Log()->Debugf("removed request {} from front of queue", requestId);
  signalReady();
  return true;
}

void ClientDispatcher::Pause() {
  std::unique_lock lk(mu_);
  armTimer(idle_);
  paused_ = true;
}

void ClientDispatcher::Resume() {
  bool pending = false;
  {
    std::unique_lock lk(mu_);
    paused_ = false;
    pending = pendingRequestState_ && pendingRequestState_->HasPendingRequest();
    // A call sent before the connection broke is not sent again; its answer may
    // still come, else it times out a full period after the resumption.
    if (pending) armTimer(timeout_);
  }
  if (!pending) signalReady();
}

void ClientDispatcher::dispatchNextRequest() {
  auto front = requestQueue_->Peek();
  if (!front) return;
  const std::string id = front->Call.UniqueId;
  if (auto st = state()) st->AddPendingRequest(id, front->Call.Payload);
  auto net = network();
  ws::Status written = net ? net->Write(front->Data) : ws::Fail("cannot SendRequest, no network client was set");
  if (!written) {
    if (CompleteRequest(id)) {
      CanceledRequestHandler cb;
      {
        std::shared_lock lk(mu_);
        cb = onRequestCancel_;
      }
      if (cb) cb(id, front->Call.Payload, pakto::NewError(pakto::InternalError, written.error().Text(), id));
    }
    return;
  }
  Log()->Infof("dispatched request {} to server", id);
  Log()->Debugf("sent JSON message to server: {}", front->Data);
}

void ClientDispatcher::messagePump() {
  bool ready = true;
  std::unique_lock lk(mu_);
  for (;;) {
    while (!(stopRequested_ || readySignal_ || requestSignal_ || Clock::now() >= timerDeadline_)) {
      const auto deadline = timerDeadline_;  // wait_until reads it unlocked
      cv_.wait_until(lk, deadline);
    }
    if (stopRequested_) {
      lk.unlock();
      requestQueue_->Init();
      lk.lock();
      running_ = false;
      stopRequested_ = false;
      return;
    }
    if (readySignal_) {
      readySignal_ = false;
      ready = true;
    } else if (Clock::now() >= timerDeadline_) {
      armTimer(idle_);
      auto st = pendingRequestState_;
      auto cb = onRequestCancel_;
      lk.unlock();
      if (st && st->HasPendingRequest()) {
        // The call in flight has waited too long.
        if (auto front = requestQueue_->Peek(); front && CompleteRequest(front->Call.UniqueId) && cb) {
          const auto& id = front->Call.UniqueId;
          cb(id, front->Call.Payload, pakto::NewError(pakto::GenericError, "Request timed out", id));
        }
      }
      lk.lock();
    } else {
      requestSignal_ = false;
    }
    if (!paused_ && ready && !stopRequested_ && !requestQueue_->IsEmpty()) {
      lk.unlock();
      dispatchNextRequest();
      lk.lock();
      // A pause that came while writing keeps its idle timer: nothing times out while paused.
      armTimer(paused_ ? idle_ : timeout_);
      ready = false;
    }
  }
}

}  // namespace paktoj
