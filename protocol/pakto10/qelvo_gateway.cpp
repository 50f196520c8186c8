/*
 * Connects an application to a central system: it sends typed requests, hands back their answers
 * and dispatches incoming calls to per-profile handlers. Answers, errors and cancellations from
 * the client go into the two slots of the current Session; callbackTask takes them out and runs
 * the next callback from callbacks_, which wakes a blocked SendRequest or calls an asynchronous
 * caller. Start and Stop hold lifecycleMu_ exclusively while senders share it, so the session
 * cannot change while a request is being queued. Failures that have no caller to return to go to
 * the ErrorQueue.
 */
#include "pakto10/qelvo_gateway.h"

#include <exception>

#include <fmt/format.h>

#include "pakto10/profiles.h"

namespace pakto10 {

namespace {

// Senders and callbackTask must use this same key, or answers find no callback.
constexpr const char* kMainQueue = "main";
constexpr const char* kSubprotocol = "pakto1.0";

}  // namespace

// --- ErrorQueue ---

bool ErrorQueue::Push(pakto::Failure f) {
  std::unique_lock lk(mu_);
  // The queue holds one failure at a time: a second Push waits until Pop has taken the first or
  // Close is called, and a closed queue refuses the failure with false.
  cv_.wait(lk, [&] { return closed_ || items_.empty(); });
  if (closed_) return false;
  items_.push_back(std::move(f));
  cv_.notify_all();
  return true;
}

std::optional<pakto::Failure> ErrorQueue::Pop(std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return closed_ || !items_.empty(); };
  if (timeout) {
    if (!cv_.wait_for(lk, *timeout, ready)) return std::nullopt;
  } else {
    cv_.wait(lk, ready);
  }
  // Looks at the items and not at closed_, so a failure still queued at Close is delivered. An
  // empty result means a timeout or a queue that is closed and drained.
  if (items_.empty()) return std::nullopt;
  auto f = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return f;
}

void ErrorQueue::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// --- Session ---

bool qelvoGateway::Session::PutConfirmation(std::shared_ptr<const pakto::Response> c) {
  std::unique_lock lk(mu);
  // confirmation is an optional around a pointer, so a null response still fills the slot. The
  // client handler that calls this waits here until callbackTask has taken the previous response.
  cv.wait(lk, [&] { return stopped || !confirmation; });
  if (stopped) return false;
  confirmation = std::move(c);
  cv.notify_all();
  return true;
}

bool qelvoGateway::Session::PutError(pakto::Failure e) {
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return stopped || !error; });
  if (stopped) return false;
  error = std::move(e);
  cv.notify_all();
  return true;
}

void qelvoGateway::Session::Close() {
  std::lock_guard lk(mu);
  stopped = true;
  cv.notify_all();
}

// --- construction ---

std::shared_ptr<QelvoGateway> NewQelvoGateway(const std::string& id, std::shared_ptr<paktoj::Client> client,
                                              std::shared_ptr<ws::WsClient> transport) {
  // A missing transport or client is replaced by a default. A client passed in keeps its own
  // profiles, as Profiles() goes only into one created here.
  if (!transport) transport = ws::NewClient();
  transport->SetRequestedSubProtocol(kSubprotocol);
  if (!client) {
    auto state = paktoj::NewClientState();
    auto dispatcher =
        std::make_shared<paktoj::DefaultClientDispatcher>(std::make_shared<paktoj::FIFOClientQueue>(0), state);
    dispatcher->SetTimeout(paktoj::kDefaultMessageTimeout);
    client = paktoj::NewClient(id, transport, dispatcher, nullptr, Profiles());
  }
  client->SetDialect(pakto::DialectV10);
  auto gw = std::make_shared<qelvoGateway>(client);
  // Init uses shared_from_this, which needs an owning shared_ptr, so it cannot run in the
  // constructor.
  gw->Init();
  return gw;
}

qelvoGateway::qelvoGateway(std::shared_ptr<paktoj::Client> client) : client_(std::move(client)) {}

qelvoGateway::~qelvoGateway() {
  std::unique_lock lk(lifecycleMu_);
  // Ends the running session first. The client can outlive this object through other owners, so
  // its handlers are then removed.
  if (started_) stopLocked();
  client_->SetRequestHandler(nullptr);
  client_->SetResponseHandler(nullptr);
  client_->SetErrorHandler(nullptr);
  client_->SetOnRequestCanceled(nullptr);
}

void qelvoGateway::Init() {
  // The gateway owns the client and the client holds these handlers; weak pointers avoid a cycle
  // that would keep both alive. A handler that finds the gateway gone does nothing.
  std::weak_ptr<qelvoGateway> weak = shared_from_this();
  client_->SetOnRequestCanceled(
      [weak](const std::string& id, std::shared_ptr<const pakto::Request> req, const pakto::Error& err) {
        if (auto self = weak.lock()) self->onRequestTimeout(id, std::move(req), err);
      });
  client_->SetResponseHandler([weak](std::shared_ptr<const pakto::Response> conf, const std::string&) {
    auto self = weak.lock();
    if (!self) return;
    if (auto s = self->session()) s->PutConfirmation(std::move(conf));
  });
  client_->SetErrorHandler([weak](const pakto::Error& err, const nlohmann::json&) {
    auto self = weak.lock();
    if (!self) return;
    if (auto s = self->session()) s->PutError(err);
  });
  client_->SetRequestHandler(
      [weak](std::shared_ptr<const pakto::Request> req, const std::string& id, const std::string& action) {
        if (auto self = weak.lock()) self->handleIncomingRequest(std::move(req), id, action);
      });
}

void qelvoGateway::SetCoreHandler(std::shared_ptr<core::QelvoGatewayHandler> handler) {
  // Takes effect with the next incoming request, as a running call keeps the handler it copied.
  // With a null handler, requests of this profile are answered with NotSupported.
  std::lock_guard lk(handlersMu_);
  coreHandler_ = std::move(handler);
}

void qelvoGateway::SetFirmwareManagementHandler(std::shared_ptr<firmware::QelvoGatewayHandler> handler) {
  std::lock_guard lk(handlersMu_);
  firmwareHandler_ = std::move(handler);
}

void qelvoGateway::SetRemoteTriggerHandler(std::shared_ptr<remotetrigger::QelvoGatewayHandler> handler) {
  std::lock_guard lk(handlersMu_);
  remoteTriggerHandler_ = std::move(handler);
}

// --- life ---

std::shared_ptr<qelvoGateway::Session> qelvoGateway::session() {
  std::lock_guard lk(sessionMu_);
  return session_;
}

// Starting again over a working link succeeds and ignores the URL given, so changing the URL needs
// a Stop first. After a failed start the session is removed and started_ stays false, so Start can
// be called again.
ws::Status qelvoGateway::Start(const std::string& centralSystemURL) {
  std::unique_lock lk(lifecycleMu_);
  if (started_) {
    // Started before: keep a working link, else begin again with exactly one
    // connection, one pump and one callback task.
    if (client_->IsConnected() && client_->Dispatcher()->IsRunning()) return {};
    // This also closes the queue handed out by Errors(), so its reader has to call Errors() again.
    stopLocked();
  }
  // The session is published before the client starts, so a result that arrives early already
  // finds its slots.
  auto s = std::make_shared<Session>();
  {
    std::lock_guard sl(sessionMu_);
    session_ = s;
  }
  if (auto st = client_->Start(centralSystemURL); !st) {
    // Releases a client thread waiting in PutConfirmation or PutError, since no callback task
    // exists yet to empty the slots.
    s->Close();
    std::lock_guard sl(sessionMu_);
    session_.reset();
    return st;
  }
  // The thread gets its own reference to the session because stopLocked() takes session_ away
  // while the task may still be running.
  s->task = std::thread([this, s] { callbackTask(s); });
  started_ = true;
  return {};
}

void qelvoGateway::Stop() {
  std::unique_lock lk(lifecycleMu_);
  stopLocked();
}

void qelvoGateway::stopLocked() {
  client_->Stop();
  std::shared_ptr<Session> s;
  {
    std::lock_guard sl(sessionMu_);
    // Taken out under the lock but closed and joined outside it, because client handlers and
    // senders need sessionMu_ for session().
    s.swap(session_);
  }
  if (s) {
    s->Close();  // releases every waiting sender and ends the callback task
    if (s->task.joinable()) {
      // Stop can be called from a callback, which runs on the callback task itself. A thread
      // cannot join itself, so it is detached and ends when its loop sees stopped.
      if (s->task.get_id() == std::this_thread::get_id()) {
        s->task.detach();
      } else {
        s->task.join();
      }
    }
  }
  callbacks_.Clear();
  started_ = false;
  std::lock_guard el(errMu_);
  if (errC_) {
    errC_->Close();
    errC_.reset();
  }
}

bool qelvoGateway::IsConnected() { return client_->IsConnected(); }

std::shared_ptr<ErrorQueue> qelvoGateway::Errors() {
  std::lock_guard lk(errMu_);
  // Created on first demand: until someone calls Errors(), report() drops failures instead of
  // blocking on a queue nobody reads.
  if (!errC_) errC_ = std::make_shared<ErrorQueue>();
  return errC_;
}

void qelvoGateway::report(pakto::Failure f) {
  std::shared_ptr<ErrorQueue> q;
  {
    std::lock_guard lk(errMu_);
    // Copied so that Push, which can block until the reader catches up, runs without errMu_;
    // Errors() and stopLocked() need that lock.
    q = errC_;
  }
  if (q) q->Push(std::move(f));
}

// --- sending ---

pakto::Result<std::shared_ptr<const pakto::Response>> qelvoGateway::SendRequest(
    std::shared_ptr<const pakto::Request> request) {
  // Blocks until callbackTask delivers the answer or the session stops. It must not be called from
  // an asynchronous callback, which runs on that same task and would wait for itself.
  const std::string action(request->GetFeatureName());
  if (client_->GetProfileForFeature(action) == nullptr) {
    return pakto::Fail(pakto::Failure(
        fmt::format("feature {} is unsupported on Qelvo Gateway (missing profile), cannot send request", action)));
  }
  // The outcome is guarded by the run's lock, so one wait sees both it and Stop.
  struct Outcome {
    bool done = false;
    std::shared_ptr<const pakto::Response> conf;
    std::optional<pakto::Failure> err;
  };
  // Shared with the callback, which can outlive this call when a stop ends the wait.
  auto out = std::make_shared<Outcome>();
  std::shared_ptr<Session> s;
  {
    // Held while the session is picked and the request queued, so both belong to the same run. It
    // is released before the wait, or Stop could not get the lock to end that wait.
    std::shared_lock lk(lifecycleMu_);
    s = session();
    std::weak_ptr<Session> ws = s;
    auto queued = callbacks_.TryQueue(
        kMainQueue, [&]() -> tl::expected<void, pakto::Failure> { return client_->SendRequest(request); },
        [out, ws](std::shared_ptr<const pakto::Response> conf, std::optional<pakto::Failure> err) {
          auto run = ws.lock();
          // A waiting sender owns its session, so a failed lock means nobody is waiting any more.
          if (!run) return;
          // This is the mutex the sender waits with; callbackTask releases it before it runs a
          // callback, otherwise this line would deadlock.
          std::lock_guard ol(run->mu);
          out->conf = std::move(conf);
          out->err = std::move(err);
          out->done = true;
          run->cv.notify_all();
        });
    if (!queued) return pakto::Fail(queued.error());
  }
  if (!s) return pakto::Fail(pakto::Failure(fmt::format("client stopped while waiting for response to {}", action)));
  std::unique_lock ol(s->mu);
  s->cv.wait(ol, [&] { return out->done || s->stopped; });
  // Tested before the stop case, so an answer that arrived just before Stop is still returned.
  if (out->done) {
    if (out->err) return pakto::Fail(*out->err);
    return out->conf;
  }
  return pakto::Fail(pakto::Failure(fmt::format("client stopped while waiting for response to {}", action)));
}

pakto::Result<void> qelvoGateway::SendRequestAsync(std::shared_ptr<const pakto::Request> request,
                                                   AsyncCallback callback) {
  const std::string action(request->GetFeatureName());
  if (client_->GetProfileForFeature(action) == nullptr) {
    return pakto::Fail(pakto::Failure(
        fmt::format("feature {} is unsupported on Qelvo Gateway (missing profile), cannot send request", action)));
  }
  // Returns without waiting for the answer. The callback later runs on the callback task, so a
  // slow one holds up the answers behind it.
  std::shared_lock lk(lifecycleMu_);
  return callbacks_.TryQueue(
      kMainQueue, [&]() -> tl::expected<void, pakto::Failure> { return client_->SendRequest(request); },
      std::move(callback));
}

template <class Conf, class Req>
Confirmation<Conf> qelvoGateway::sendTyped(std::shared_ptr<Req> request, const Options<Req>& options) {
  // Options run after the mandatory fields are set, so an option can overwrite them; empty ones
  // are skipped.
  for (const auto& opt : options) {
    if (opt) opt(*request);
  }
  auto res = SendRequest(request);
  if (!res) return pakto::Fail(res.error());
  // A null response and one of another type both give null here and become the internal error.
  auto typed = std::dynamic_pointer_cast<const Conf>(*res);
  if (!typed) {
    return pakto::Fail(
        pakto::Failure(fmt::format("internal error while receiving result for {} request", request->GetFeatureName())));
  }
  return typed;
}

// This and the typed calls after it work alike: mandatory fields are arguments, further ones are
// set through options, and the call blocks until there is a typed answer or a failure.
Confirmation<core::BootNotificationConfirmation> qelvoGateway::BootNotification(
    const std::string& model, const Options<core::BootNotificationRequest>& options) {
  auto r = std::make_shared<core::BootNotificationRequest>();
  r->QelvoGatewayModel = model;
  return sendTyped<core::BootNotificationConfirmation>(r, options);
}

Confirmation<core::DataTransferConfirmation> qelvoGateway::DataTransfer(
    const std::string& vendorId, const Options<core::DataTransferRequest>& options) {
  auto r = std::make_shared<core::DataTransferRequest>();
  r->VendorId = vendorId;
  return sendTyped<core::DataTransferConfirmation>(r, options);
}

Confirmation<firmware::DiagnosticsStatusNotificationConfirmation> qelvoGateway::DiagnosticsStatusNotification(
    const firmware::DiagnosticsStatus& status, const Options<firmware::DiagnosticsStatusNotificationRequest>& options) {
  auto r = std::make_shared<firmware::DiagnosticsStatusNotificationRequest>();
  r->Status = status;
  return sendTyped<firmware::DiagnosticsStatusNotificationConfirmation>(r, options);
}

Confirmation<firmware::FirmwareStatusNotificationConfirmation> qelvoGateway::FirmwareStatusNotification(
    const firmware::FirmwareStatus& status, const Options<firmware::FirmwareStatusNotificationRequest>& options) {
  auto r = std::make_shared<firmware::FirmwareStatusNotificationRequest>();
  r->Status = status;
  return sendTyped<firmware::FirmwareStatusNotificationConfirmation>(r, options);
}

Confirmation<core::HeartbeatConfirmation> qelvoGateway::Heartbeat(const Options<core::HeartbeatRequest>& options) {
  return sendTyped<core::HeartbeatConfirmation>(std::make_shared<core::HeartbeatRequest>(), options);
}

Confirmation<core::MeterValuesConfirmation> qelvoGateway::MeterValues(int connectorId,
                                                                      const std::vector<types::MeterValue>& meterValues,
                                                                      const Options<core::MeterValuesRequest>& options) {
  auto r = std::make_shared<core::MeterValuesRequest>();
  r->ConnectorId = connectorId;
  r->MeterValue = meterValues;
  return sendTyped<core::MeterValuesConfirmation>(r, options);
}

Confirmation<core::StatusNotificationConfirmation> qelvoGateway::StatusNotification(
    const std::string& serviceId, const core::QelvoGatewayErrorCode& errorCode, const core::QelvoGatewayStatus& status,
    const Options<core::StatusNotificationRequest>& options) {
  auto r = std::make_shared<core::StatusNotificationRequest>();
  r->ServiceId = serviceId;
  r->ErrorCode = errorCode;
  r->Status = status;
  return sendTyped<core::StatusNotificationConfirmation>(r, options);
}

// --- answers and the callback task ---

void qelvoGateway::onRequestTimeout(const std::string&, std::shared_ptr<const pakto::Request>, const pakto::Error& err) {
  // A canceled request takes the error slot like an error from the peer, so its callback is
  // dequeued too and later answers stay paired with theirs.
  if (auto s = session()) s->PutError(err);
}

void qelvoGateway::callbackTask(std::shared_ptr<Session> s) {
  // One result takes one callback from the queue. No message id is compared, so pairing relies on
  // results arriving in the order the requests were queued: with A and B outstanding, the first
  // result goes to A's callback.
  std::unique_lock lk(s->mu);
  for (;;) {
    s->cv.wait(lk, [&] { return s->stopped || s->confirmation || s->error; });
    if (s->stopped) {
      lk.unlock();
      callbacks_.Clear();  // their callers return through stopC
      return;
    }
    // With both slots filled the confirmation goes first and the error follows on the next round.
    if (s->confirmation) {
      auto conf = std::move(*s->confirmation);
      s->confirmation.reset();
      // The slot is free before the callback runs, so a client thread waiting in PutConfirmation
      // can go on even if the callback is slow.
      s->cv.notify_all();
      lk.unlock();
      if (auto cb = callbacks_.Dequeue(kMainQueue)) {
        (*cb)(conf, std::nullopt);
      } else {
        report(pakto::Failure(fmt::format("no handler available for incoming response {}",
                                          conf ? std::string(conf->GetFeatureName()) : "<nil>")));
      }
      lk.lock();
      continue;
    }
    auto err = std::move(*s->error);
    s->error.reset();
    s->cv.notify_all();
    lk.unlock();
    if (auto cb = callbacks_.Dequeue(kMainQueue)) {
      (*cb)(nullptr, err);
    } else {
      report(pakto::Failure(fmt::format("no handler available for error {}", err.Text())));
    }
    lk.lock();
  }
}

// --- incoming calls ---

namespace {

// Runs a handler operation; a thrown exception becomes a failure instead of ending the read task.
template <class Conf, class Fn>
std::pair<std::shared_ptr<const pakto::Response>, std::optional<pakto::Failure>> invoke(Fn&& fn) {
  try {
    Reply<Conf> r = fn();
    if (!r) return {nullptr, r.error()};
    // The confirmation may be null even on success; sendResponse answers that case with
    // GenericError.
    return {*r, std::nullopt};
  } catch (const std::exception& e) {
    return {nullptr, pakto::Failure(e.what())};
  } catch (...) {
    return {nullptr, pakto::Failure("unknown exception in request handler")};
  }
}

template <class Req>
const Req* as(const std::shared_ptr<const pakto::Request>& r) {
  return dynamic_cast<const Req*>(r.get());
}

}  // namespace

void qelvoGateway::replyNotSupported(const std::string& uniqueId, const std::string& action) {
  auto st = client_->SendError(uniqueId, pakto::NotSupported,
                               fmt::format("unsupported action {} on Qelvo Gateway", action), nullptr);
  if (!st) report(pakto::Failure(fmt::format("replying cs to request {} with 'not supported': {}", uniqueId,
                                             st.error().Text())));
}

void qelvoGateway::handleIncomingRequest(std::shared_ptr<const pakto::Request> request, const std::string& uniqueId,
                                         const std::string& action) {
  // An action without a profile is answered with NotImplemented. A known action with no handler
  // set, or one the handler has no operation for, gets NotSupported: a TriggerMessage without a
  // remote trigger handler ends that way.
  const pakto::Profile* profile = client_->GetProfileForFeature(action);
  if (profile == nullptr) {
    auto st = client_->SendError(uniqueId, pakto::NotImplemented,
                                 fmt::format("no handler for action {} implemented", action), nullptr);
    if (!st) report(pakto::Failure(fmt::format("replying cs to request {} with 'not implemented': {}", uniqueId,
                                               st.error().Text())));
    return;
  }
  std::shared_ptr<core::QelvoGatewayHandler> coreH;
  std::shared_ptr<firmware::QelvoGatewayHandler> fwH;
  std::shared_ptr<remotetrigger::QelvoGatewayHandler> rtH;
  {
    // The copies keep the handlers alive during the call, and the lock is released first so that a
    // handler can itself call one of the setters.
    std::lock_guard lk(handlersMu_);
    coreH = coreHandler_;
    fwH = firmwareHandler_;
    rtH = remoteTriggerHandler_;
  }
  std::pair<std::shared_ptr<const pakto::Response>, std::optional<pakto::Failure>> reply;
  bool handled = false;
  if (profile->Name == core::ProfileName && coreH) {
    handled = true;
    if (auto* r = as<core::CaptureProcessRequest>(request)) {
      reply = invoke<core::CaptureProcessConfirmation>([&] { return coreH->OnCaptureProcess(*r); });
    } else if (auto* r = as<core::ChangeConfigurationRequest>(request)) {
      reply = invoke<core::ChangeConfigurationConfirmation>([&] { return coreH->OnChangeConfiguration(*r); });
    } else if (auto* r = as<core::ClearCacheRequest>(request)) {
      reply = invoke<core::ClearCacheConfirmation>([&] { return coreH->OnClearCache(*r); });
    } else if (auto* r = as<core::DataTransferRequest>(request)) {
      reply = invoke<core::DataTransferConfirmation>([&] { return coreH->OnDataTransfer(*r); });
    } else if (auto* r = as<core::GetConfigurationRequest>(request)) {
      reply = invoke<core::GetConfigurationConfirmation>([&] { return coreH->OnGetConfiguration(*r); });
    } else if (auto* r = as<core::ResetRequest>(request)) {
      reply = invoke<core::ResetConfirmation>([&] { return coreH->OnReset(*r); });
    } else {
      handled = false;  // the gateway's own calls: BootNotification, Heartbeat, ...
    }
  } else if (profile->Name == firmware::ProfileName && fwH) {
    handled = true;
    if (auto* r = as<firmware::GetDiagnosticsRequest>(request)) {
      reply = invoke<firmware::GetDiagnosticsConfirmation>([&] { return fwH->OnGetDiagnostics(*r); });
    } else if (auto* r = as<firmware::UpdateFirmwareRequest>(request)) {
      reply = invoke<firmware::UpdateFirmwareConfirmation>([&] { return fwH->OnUpdateFirmware(*r); });
    } else {
      handled = false;
    }
  } else if (profile->Name == remotetrigger::ProfileName && rtH) {
    handled = true;
    if (auto* r = as<remotetrigger::TriggerMessageRequest>(request)) {
      reply = invoke<remotetrigger::TriggerMessageConfirmation>([&] { return rtH->OnTriggerMessage(*r); });
    } else {
      handled = false;
    }
  }
  if (!handled) {
    replyNotSupported(uniqueId, action);
    return;
  }
  sendResponse(std::move(reply.first), std::move(reply.second), uniqueId);
}

void qelvoGateway::sendResponse(std::shared_ptr<const pakto::Response> confirmation, std::optional<pakto::Failure> err,
                                const std::string& uniqueId) {
  if (err) {
    pakto::Result<void> st;
    // A protocol Error from the handler keeps its code and description. Other failures become
    // InternalError with their text: a thrown std::runtime_error("disk full") is sent as
    // InternalError with the description "disk full".
    if (const auto* e = err->AsError()) {
      st = client_->SendError(uniqueId, e->Code, e->Description, nullptr);
    } else {
      st = client_->SendError(uniqueId, pakto::InternalError, err->Text(), nullptr);
    }
    if (!st) {
      client_->HandleFailedResponseError(uniqueId, st.error(), "");
      report(pakto::Failure(
          fmt::format("replying to request {} with 'internal error' failed: {}", uniqueId, st.error().Text())));
    }
    return;
  }
  // The handler returned neither a confirmation nor a failure. The peer is sent an error instead
  // of being left without an answer, and the application can learn of it through Errors().
  if (!confirmation) {
    const std::string text = fmt::format("empty confirmation to request {}", uniqueId);
    (void)client_->SendError(uniqueId, pakto::GenericError, text, nullptr);
    report(pakto::Failure(text));
    return;
  }
  if (auto st = client_->SendResponse(uniqueId, confirmation); !st) {
    // The client is told before report(), which can block until the application has read the
    // previous failure.
    client_->HandleFailedResponseError(uniqueId, st.error(), confirmation->GetFeatureName());
    report(pakto::Failure(fmt::format("failed responding to request {}: {}", uniqueId, st.error().Text())));
  }
}

}  // namespace pakto10
