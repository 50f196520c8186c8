/*
 * Connects an application to a central system over one client, in both directions. Outgoing calls
 * go from the typed senders through sendTyped and SendRequest to SendRequestAsync, which registers
 * the caller under the message id; the handlers wired by Init() later deliver the answer, error or
 * time-out to that caller. Incoming calls are looked up in routes_, run by the application's
 * handler and answered by sendResponse. Answers and failures that have no caller to go to are
 * reported to an optional error queue. Init() must run after construction and before Start().
 */
#include "messages/qelvo_gateway.h"

#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "messages/profiles.h"

namespace pakto10 {

namespace {

constexpr const char* kSubprotocol = "pakto1.0";

// Work to run once the reply of the request handled on this thread is out.
thread_local std::vector<std::function<void(bool)>>* tlsAfterReply = nullptr;

}  // namespace

// The pending list is thread-local, so this must be called on the thread that runs the handler; on
// a thread the handler started itself, fn runs at once with true. An empty fn is dropped, so the
// lists hold only callable functions.
void AfterReply(std::function<void(bool)> fn) {
  if (!fn) return;
  if (tlsAfterReply != nullptr) {
    tlsAfterReply->push_back(std::move(fn));
    return;
  }
  fn(true);
}

// --- construction ---

std::shared_ptr<QelvoGateway> NewQelvoGateway(const std::string& id, std::shared_ptr<paktoj::Client> client,
                                              std::shared_ptr<ws::WsClient> transport) {
  if (!transport) transport = ws::NewClient();
  // Requested before Start() dials. A client passed in is not joined to this transport here; it
  // must already be built on it for the request to take effect.
  transport->SetRequestedSubProtocol(kSubprotocol);
  if (!client) {
    auto state = std::make_shared<paktoj::ClientState>();
    auto dispatcher = std::make_shared<paktoj::ClientDispatcher>(std::make_shared<paktoj::RequestQueue>(0), state);
    dispatcher->SetTimeout(paktoj::kDefaultMessageTimeout);
    client = paktoj::NewClient(id, transport, dispatcher, nullptr, Profiles());
  }
  client->SetDialect(pakto::DialectV10);
  auto gw = std::make_shared<QelvoGateway>(client);
  // Init() needs shared_from_this(), which throws until a shared_ptr owns the object, so this
  // cannot be done in the constructor.
  gw->Init();
  return gw;
}

QelvoGateway::QelvoGateway(std::shared_ptr<paktoj::Client> client) : client_(std::move(client)) {}

// The client can outlive the endpoint because Client() hands out shared ownership, so its handlers
// are cleared here. An endpoint that was never started, or was already stopped, skips the stop.
QelvoGateway::~QelvoGateway() {
  std::lock_guard lk(startMu_);
  if (started_) stopLocked();
  client_->SetRequestHandler(nullptr);
  client_->SetResponseHandler(nullptr);
  client_->SetErrorHandler(nullptr);
  client_->SetOnRequestCanceled(nullptr);
}

void QelvoGateway::Init() {
  // The client stores these lambdas and the endpoint owns the client, so a strong pointer here
  // would form a cycle that is never freed. A callback that comes after the endpoint is gone fails
  // to lock and does nothing.
  std::weak_ptr<QelvoGateway> weak = shared_from_this();
  client_->SetOnRequestCanceled(
      [weak](const std::string& id, std::shared_ptr<const pakto::Request> req, const pakto::Error& err) {
        if (auto self = weak.lock()) self->onRequestTimeout(id, std::move(req), err);
      });
  // Answers arrive on the connection's io thread and go straight to their caller.
  client_->SetResponseHandler([weak](std::shared_ptr<const pakto::Response> conf, const std::string& id) {
    auto self = weak.lock();
    if (!self) return;
    // The name is taken before conf is moved into Deliver; afterwards it could no longer be read
    // for the report.
    std::string action = conf ? std::string(conf->GetFeatureName()) : "<nil>";
    if (!self->waiting().Deliver(id, std::move(conf), std::nullopt)) {
      self->report(pakto::Failure(fmt::format("no handler available for incoming response {}", action)));
    }
  });
  client_->SetErrorHandler([weak](const pakto::Error& err, const nlohmann::json&) {
    auto self = weak.lock();
    if (!self) return;
    // The failure goes to the caller registered under err.MessageId. If Deliver finds none, it is
    // reported to the error queue instead of being lost.
    if (!self->waiting().Deliver(err.MessageId, nullptr, pakto::Failure(err))) {
      self->report(pakto::Failure(fmt::format("no handler available for error {}", err.Text())));
    }
  });
  client_->SetRequestHandler(
      [weak](std::shared_ptr<const pakto::Request> req, const std::string& id, const std::string& action) {
        if (auto self = weak.lock()) self->handleIncomingRequest(std::move(req), id, action);
      });
}

// --- routes of incoming calls ---

namespace {

// Runs a handler operation; a thrown exception becomes a failure instead of ending the read task.
template <class Conf, class Fn>
std::pair<std::shared_ptr<const pakto::Response>, std::optional<pakto::Failure>> invoke(Fn&& fn) {
  // Three outcomes: a failed Reply gives {nullptr, error}, a good one {confirmation, nullopt}, and
  // a throw is turned into a failure. A handler throwing std::runtime_error("disk full") thus
  // yields a failure with the text "disk full". A null confirmation without an error is passed on
  // and caught in sendResponse.
  try {
    Reply<Conf> r = fn();
    if (!r) return {nullptr, r.error()};
    return {*r, std::nullopt};
  } catch (const std::exception& e) {
    return {nullptr, pakto::Failure(e.what())};
  } catch (...) {
    return {nullptr, pakto::Failure("unknown exception in request handler")};
  }
}

}  // namespace

template <class Req, class Conf, class H>
void QelvoGateway::setRoute(const char* action, const std::shared_ptr<H>& handler,
                            pakto10::Reply<Conf> (H::*op)(const Req&)) {
  // Called with routesMu_ held.
  if (!handler) {
    routes_.erase(std::string(action));
    return;
  }
  // Assigning replaces an earlier route for the action. The lambda holds the handler by
  // shared_ptr, so the handler lives as long as the route or a copy of it that is still running.
  routes_[action] = [handler, op](const pakto::Request& request) -> QelvoGateway::RouteAnswer {
    // The profile decodes each action into its own record; anything else is not ours.
    if (typeid(request) != typeid(Req)) return std::nullopt;
    const auto& r = static_cast<const Req&>(request);
    return invoke<Conf>([&] { return ((*handler).*op)(r); });
  };
}

void QelvoGateway::SetCoreHandler(std::shared_ptr<core::QelvoGatewayHandler> handler) {
  using H = core::QelvoGatewayHandler;
  // One lock covers all six routes, so a lookup in between cannot meet a half-replaced set. A call
  // that has already copied its route finishes on the old handler.
  std::lock_guard lk(routesMu_);
  setRoute(core::CaptureProcessFeatureName, handler, &H::OnCaptureProcess);
  setRoute(core::ChangeConfigurationFeatureName, handler, &H::OnChangeConfiguration);
  setRoute(core::ClearCacheFeatureName, handler, &H::OnClearCache);
  setRoute(core::DataTransferFeatureName, handler, &H::OnDataTransfer);
  setRoute(core::GetConfigurationFeatureName, handler, &H::OnGetConfiguration);
  setRoute(core::ResetFeatureName, handler, &H::OnReset);
}

void QelvoGateway::SetFirmwareManagementHandler(std::shared_ptr<firmware::QelvoGatewayHandler> handler) {
  using H = firmware::QelvoGatewayHandler;
  // Only the calls the central system makes are routed here; the two status notifications of this
  // profile are sent by the gateway itself.
  std::lock_guard lk(routesMu_);
  setRoute(firmware::GetDiagnosticsFeatureName, handler, &H::OnGetDiagnostics);
  setRoute(firmware::UpdateFirmwareFeatureName, handler, &H::OnUpdateFirmware);
}

void QelvoGateway::SetRemoteTriggerHandler(std::shared_ptr<remotetrigger::QelvoGatewayHandler> handler) {
  std::lock_guard lk(routesMu_);
  setRoute(remotetrigger::TriggerMessageFeatureName, handler, &remotetrigger::QelvoGatewayHandler::OnTriggerMessage);
}

// --- life ---

ws::Status QelvoGateway::Start(const std::string& centralSystemURL) {
  // Held for the whole dial, so a second Start waits and then finds the outcome of the first in
  // started_.
  std::lock_guard lk(startMu_);
  if (started_) {
    // Started before: keep a working link; a broken one is dialled again without
    // touching the queue or the callers waiting for answers.
    if (client_->IsConnected() && client_->Dispatcher()->IsRunning()) return {};
    return client_->Redial(centralSystemURL);
  }
  // On failure started_ stays false, so the next Start makes a full start again and not a redial.
  if (auto st = client_->Start(centralSystemURL); !st) return st;
  started_ = true;
  return {};
}

void QelvoGateway::Stop() {
  // A Start that is still dialling holds startMu_; cancel its dial first so that Stop
  // does not wait out the handshake limit.
  if (!client_->IsConnected()) client_->Transport()->Stop();
  std::lock_guard lk(startMu_);
  stopLocked();
}

// The caller holds startMu_. The client is stopped first, then the waiting callers are released,
// and the error queue is closed last.
void QelvoGateway::stopLocked() {
  client_->Stop();
  std::vector<paktoj::WaitingCallers::Waiter> released;
  {
    // Exclusive ownership waits for senders still inside SendRequestAsync, so the callers they
    // registered are included in TakeAll().
    std::unique_lock lk(lifecycleMu_);
    started_ = false;
    released = waiting().TakeAll();
  }
  // Callbacks run after lifecycleMu_ is released, because one that sends again takes it shared.
  // They must not call Start or Stop, since startMu_ is still held. A blocked SendRequest is woken
  // here with the failure.
  for (auto& w : released) {
    if (w.callback) {
      w.callback(nullptr, pakto::Failure(fmt::format("client stopped while waiting for response to {}", w.action)));
    }
  }
  std::lock_guard el(errMu_);
  if (errC_) {
    // Consumers holding the old queue see it closed; a later Errors() call makes a new one.
    errC_->Close();
    errC_.reset();
  }
}

bool QelvoGateway::IsConnected() { return client_->IsConnected(); }

std::shared_ptr<ErrorQueue> QelvoGateway::Errors() {
  std::lock_guard lk(errMu_);
  // Created on first demand. Until then report() finds no queue and drops what it is given.
  if (!errC_) errC_ = std::make_shared<ErrorQueue>();
  return errC_;
}

void QelvoGateway::report(const pakto::Failure& f) {
  std::shared_ptr<ErrorQueue> q;
  {
    std::lock_guard lk(errMu_);
    // The copied pointer keeps the queue alive if Stop resets errC_ meanwhile, and Push runs
    // without errMu_ held.
    q = errC_;
  }
  if (q) q->Push(f);
}

// --- sending ---

pakto::Result<std::shared_ptr<const pakto::Response>> QelvoGateway::SendRequest(
    std::shared_ptr<const pakto::Request> request) {
  // The request must not be null, as its name is read before anything else. Do not call this from
  // a SendRequestAsync callback: it would block the thread that has to deliver the answer.
  const std::string action(request->GetFeatureName());
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<const pakto::Response> conf;
    std::optional<pakto::Failure> err;
  };
  // Shared, because the waiter can see done and return before the callback reaches notify_all; the
  // callback's own reference keeps the condition variable alive until then.
  auto out = std::make_shared<Outcome>();
  auto queued = SendRequestAsync(request, [out](std::shared_ptr<const pakto::Response> conf,
                                                std::optional<pakto::Failure> err) {
    {
      std::lock_guard lk(out->mu);
      out->conf = std::move(conf);
      out->err = std::move(err);
      out->done = true;
    }
    out->cv.notify_all();
  });
  if (!queued) return pakto::Fail(queued.error());
  // No time limit here: the dispatcher's call time-out bounds the wait while connected;
  // while the link is down the caller waits for the reconnection, or for Stop.
  std::unique_lock lk(out->mu);
  // The predicate covers an answer that arrived before the wait began, as well as spurious
  // wake-ups.
  out->cv.wait(lk, [&] { return out->done; });
  if (out->err) return pakto::Fail(*out->err);
  if (!out->conf) {
    return pakto::Fail(pakto::Failure(fmt::format("internal error while receiving result for {} request", action)));
  }
  return out->conf;
}

pakto::Result<void> QelvoGateway::SendRequestAsync(std::shared_ptr<const pakto::Request> request,
                                                   AsyncCallback callback) {
  const std::string action(request->GetFeatureName());
  // Checked before anything is registered, so an unknown feature leaves no waiting caller behind.
  if (client_->GetProfileForFeature(action) == nullptr) {
    return pakto::Fail(pakto::Failure(
        fmt::format("feature {} is unsupported on Qelvo Gateway (missing profile), cannot send request", action)));
  }
  std::shared_lock lk(lifecycleMu_);
  std::string id;
  // The lambda captures locals by reference, so it is valid only during this call. The shared lock
  // spans both registering and queueing, which keeps Stop from releasing the callers in between.
  auto r = client_->SendRequest(request, [&](const std::string& uniqueId) {
    id = uniqueId;
    waiting().Add(uniqueId, action, std::move(callback));
  });
  if (!r) {
    // An empty id means the failure came before registration. Otherwise the caller is removed
    // again, so the failure is given once, as the return value, and not also through the callback.
    if (!id.empty()) waiting().Take(id);
    return r;
  }
  return {};
}

template <class Conf, class Req>
Confirmation<Conf> QelvoGateway::sendTyped(std::shared_ptr<Req> request, const Options<Req>& options) {
  // Options run in order after the mandatory fields are set, so a later one overrides an earlier
  // one and can even replace a mandatory value. Empty options are skipped.
  for (const auto& opt : options) {
    if (opt) opt(*request);
  }
  auto res = SendRequest(request);
  if (!res) return pakto::Fail(res.error());
  // Decoded by the call's feature; another kind of record would be a parser fault.
  if (!*res || typeid(**res) != typeid(Conf)) {
    return pakto::Fail(
        pakto::Failure(fmt::format("internal error while receiving result for {} request", request->GetFeatureName())));
  }
  return std::static_pointer_cast<const Conf>(*res);
}

// The typed senders share one pattern: fill the mandatory fields, then let sendTyped apply the
// options and block until the answer. Only the confirmation type is spelled out; the request type
// is deduced.
Confirmation<core::BootNotificationConfirmation> QelvoGateway::BootNotification(
    const std::string& model, const Options<core::BootNotificationRequest>& options) {
  auto r = std::make_shared<core::BootNotificationRequest>();
  r->QelvoGatewayModel = model;
  return sendTyped<core::BootNotificationConfirmation>(r, options);
}

Confirmation<core::DataTransferConfirmation> QelvoGateway::DataTransfer(
    const std::string& vendorId, const Options<core::DataTransferRequest>& options) {
  auto r = std::make_shared<core::DataTransferRequest>();
  r->VendorId = vendorId;
  return sendTyped<core::DataTransferConfirmation>(r, options);
}

Confirmation<firmware::DiagnosticsStatusNotificationConfirmation> QelvoGateway::DiagnosticsStatusNotification(
    const firmware::DiagnosticsStatus& status, const Options<firmware::DiagnosticsStatusNotificationRequest>& options) {
  // The status is copied as plain text without a check here; its list is enforced only through the
  // diagnosticsStatus rule in the descriptor.
  auto r = std::make_shared<firmware::DiagnosticsStatusNotificationRequest>();
  r->Status = status;
  return sendTyped<firmware::DiagnosticsStatusNotificationConfirmation>(r, options);
}

Confirmation<firmware::FirmwareStatusNotificationConfirmation> QelvoGateway::FirmwareStatusNotification(
    const firmware::FirmwareStatus& status, const Options<firmware::FirmwareStatusNotificationRequest>& options) {
  auto r = std::make_shared<firmware::FirmwareStatusNotificationRequest>();
  r->Status = status;
  return sendTyped<firmware::FirmwareStatusNotificationConfirmation>(r, options);
}

Confirmation<core::HeartbeatConfirmation> QelvoGateway::Heartbeat(const Options<core::HeartbeatRequest>& options) {
  return sendTyped<core::HeartbeatConfirmation>(std::make_shared<core::HeartbeatRequest>(), options);
}

Confirmation<core::MeterValuesConfirmation> QelvoGateway::MeterValues(int connectorId,
                                                                      const std::vector<types::MeterValue>& meterValues,
                                                                      const Options<core::MeterValuesRequest>& options) {
  auto r = std::make_shared<core::MeterValuesRequest>();
  r->ConnectorId = connectorId;
  // The readings are copied into the request, so the caller may change its own vector afterwards.
  r->MeterValue = meterValues;
  return sendTyped<core::MeterValuesConfirmation>(r, options);
}

Confirmation<core::StatusNotificationConfirmation> QelvoGateway::StatusNotification(
    const std::string& serviceId, const core::QelvoGatewayErrorCode& errorCode, const core::QelvoGatewayStatus& status,
    const Options<core::StatusNotificationRequest>& options) {
  auto r = std::make_shared<core::StatusNotificationRequest>();
  r->ServiceId = serviceId;
  r->ErrorCode = errorCode;
  r->Status = status;
  return sendTyped<core::StatusNotificationConfirmation>(r, options);
}

// --- answers ---

void QelvoGateway::onRequestTimeout(const std::string& uniqueId, std::shared_ptr<const pakto::Request>,
                                    const pakto::Error& err) {
  // The id alone identifies the caller, so the cancelled request is not used. A blocked
  // SendRequest returns with this failure.
  if (!waiting().Deliver(uniqueId, nullptr, pakto::Failure(err))) {
    report(pakto::Failure(fmt::format("no handler available for error {}", err.Text())));
  }
}

// --- incoming calls ---

void QelvoGateway::replyNotSupported(const std::string& uniqueId, const std::string& action) {
  auto st = client_->SendError(uniqueId, pakto::NotSupported,
                               fmt::format("unsupported action {} on Qelvo Gateway", action), nullptr);
  if (!st) report(pakto::Failure(fmt::format("replying cs to request {} with 'not supported': {}", uniqueId,
                                             st.error().Text())));
}

void QelvoGateway::handleIncomingRequest(std::shared_ptr<const pakto::Request> request, const std::string& uniqueId,
                                         const std::string& action) {
  // Two different refusals: an action in no profile is answered with NotImplemented, while
  // BootNotification, which a profile knows but no route takes, gets NotSupported.
  const pakto::Profile* profile = client_->GetProfileForFeature(action);
  if (profile == nullptr) {
    auto st = client_->SendError(uniqueId, pakto::NotImplemented,
                                 fmt::format("no handler for action {} implemented", action), nullptr);
    if (!st) report(pakto::Failure(fmt::format("replying cs to request {} with 'not implemented': {}", uniqueId,
                                               st.error().Text())));
    return;
  }
  Route route;
  {
    std::lock_guard lk(routesMu_);
    // The route is copied so that the handler runs without routesMu_; it may take long or even
    // replace handlers itself.
    if (auto it = routes_.find(action); it != routes_.end()) route = it->second;
  }
  // Without a route (no handler for the profile, or one of the gateway's own calls such
  // as BootNotification) the answer is "not supported".
  RouteAnswer reply;
  std::vector<std::function<void(bool)>> afterReply;
  {
    // The destructor clears the pointer on every way out, also when the route throws. The block
    // ends before any reply is sent, so a hook that calls AfterReply again runs its function at
    // once and does not append to the list being walked.
    struct Scope {
      explicit Scope(std::vector<std::function<void(bool)>>* v) { tlsAfterReply = v; }
      ~Scope() { tlsAfterReply = nullptr; }
    } scope(&afterReply);
    if (route && request) reply = route(*request);
  }
  // Reached without a route, with a null request, or when the route rejects the record type. Hooks
  // get false, as no reply of the handler was sent.
  if (!reply) {
    replyNotSupported(uniqueId, action);
    for (auto& fn : afterReply) fn(false);
    return;
  }
  sendResponse(std::move(reply->first), std::move(reply->second), uniqueId, std::move(afterReply));
}

void QelvoGateway::sendResponse(std::shared_ptr<const pakto::Response> confirmation, std::optional<pakto::Failure> err,
                                const std::string& uniqueId, std::vector<std::function<void(bool)>> afterReply) {
  // The hooks run once: when the reply frame is out, or when it could not be sent.
  struct Hooks {
    std::mutex mu;
    std::vector<std::function<void(bool)>> fns;
    // Swapping under the lock gives the whole list to the first call. If the written handler
    // reports false and the failed send then calls Run(false) too, the second call finds an empty
    // list. The hooks themselves run unlocked.
    void Run(bool written) {
      std::vector<std::function<void(bool)>> take;
      {
        std::lock_guard lk(mu);
        take.swap(fns);
      }
      for (auto& fn : take) fn(written);
    }
  };
  // Shared with the written handler, which may be called after sendResponse has returned. Without
  // hooks that handler stays empty.
  auto hooks = std::make_shared<Hooks>();
  hooks->fns = std::move(afterReply);
  ws::WrittenHandler written;
  if (!hooks->fns.empty()) written = [hooks](bool ok) { hooks->Run(ok); };

  if (err) {
    pakto::Result<void> st;
    // A failure that carries a protocol error keeps its own code and description; any other is
    // sent as InternalError with its text.
    if (const auto* e = err->AsError()) {
      st = client_->SendError(uniqueId, e->Code, e->Description, nullptr, written);
    } else {
      st = client_->SendError(uniqueId, pakto::InternalError, err->Text(), nullptr, written);
    }
    if (!st) {
      client_->HandleFailedResponseError(uniqueId, st.error(), "");
      hooks->Run(false);
      report(pakto::Failure(
          fmt::format("replying to request {} with 'internal error' failed: {}", uniqueId, st.error().Text())));
    }
    return;
  }
  // A handler that returned success with a null confirmation still gets an error reply, so the
  // central system is not left waiting. This case is reported even when the error was sent.
  if (!confirmation) {
    const std::string text = fmt::format("empty confirmation to request {}", uniqueId);
    if (!client_->SendError(uniqueId, pakto::GenericError, text, nullptr, written)) hooks->Run(false);
    report(pakto::Failure(text));
    return;
  }
  // A failed send returns here directly, so the hooks are released with false and the failure is
  // reported; on success they wait for the written handler.
  if (auto st = client_->SendResponse(uniqueId, confirmation, written); !st) {
    client_->HandleFailedResponseError(uniqueId, st.error(), confirmation->GetFeatureName());
    hooks->Run(false);
    report(pakto::Failure(fmt::format("failed responding to request {}: {}", uniqueId, st.error().Text())));
  }
}

}  // namespace pakto10
