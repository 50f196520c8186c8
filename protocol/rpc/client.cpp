/*
 * Joins a WebSocket transport to a queueing dispatcher for one protocol client. Outgoing calls are
 * serialised and queued in the dispatcher, whose pump thread writes them one at a time, while
 * replies and errors to the peer's calls go straight to the transport. Each received frame is
 * parsed against the shared pending-request state and then routed by its message type to a user
 * handler. Answers must first complete the call at the front of the queue. A lost link pauses the
 * dispatcher and a restored one resumes it, so queued calls survive the gap. The user handlers are
 * guarded by one mutex and are copied out before being run.
 */
#include "rpc/client.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "rpc/logger.h"
#include "rpc/validation.h"

namespace paktoj {

// Takes its arguments as given, without defaults or null checks; NewClient is where missing parts
// are filled in and the dispatcher is wired to the transport and the state.
Client::Client(std::string id, std::shared_ptr<ws::WsClient> wsClient, std::shared_ptr<ClientDispatcher> dispatcher,
               std::shared_ptr<ClientState> state, std::vector<pakto::Profile> profiles)
    : Endpoint(std::move(profiles)),
      Id(std::move(id)),
      client_(std::move(wsClient)),
      dispatcher_(std::move(dispatcher)),
      requestState_(std::move(state)) {}

// Dispatcher() hands out shared ownership, so dropping this reference alone might leave the pump
// running. Stop also joins the pump, unless the destructor runs on the pump thread itself.
Client::~Client() {
  if (dispatcher_) dispatcher_->Stop();
}

std::shared_ptr<Client> NewClient(const std::string& id, std::shared_ptr<ws::WsClient> wsClient,
                                  std::shared_ptr<ClientDispatcher> dispatcher, std::shared_ptr<ClientState> state,
                                  std::vector<pakto::Profile> profiles) {
  // A null transport ends the process here instead of being reported to the caller.
  if (!wsClient) {
    std::fprintf(stderr, "wsClient parameter cannot be nil\n");
    std::abort();
  }
  // The state has to exist before the dispatcher, because a default dispatcher is built around it.
  if (!state) state = std::make_shared<ClientState>();
  if (!dispatcher) {
    auto d = std::make_shared<ClientDispatcher>(std::make_shared<RequestQueue>(10), state);
    d->SetTimeout(kDefaultMessageTimeout);
    dispatcher = d;
  }
  dispatcher->SetNetworkClient(wsClient);
  // Also replaces the state of a dispatcher the caller supplied. The dispatcher records sent calls
  // in this object and ParseMessage looks answers up in it; with two separate objects an answer
  // would not find its call.
  dispatcher->SetPendingRequestState(state);
  return std::make_shared<Client>(id, std::move(wsClient), std::move(dispatcher), std::move(state),
                                  std::move(profiles));
}

// The handler setters may be called while frames are arriving: the lock guards the swap, and a
// message already being handled keeps the copy it took.
void Client::SetRequestHandler(RequestHandler h) {
  std::lock_guard lk(mu_);
  requestHandler_ = std::move(h);
}

void Client::SetResponseHandler(ResponseHandler h) {
  std::lock_guard lk(mu_);
  responseHandler_ = std::move(h);
}

void Client::SetErrorHandler(ErrorHandler h) {
  std::lock_guard lk(mu_);
  errorHandler_ = std::move(h);
}

void Client::SetInvalidMessageHook(InvalidMessageHook h) {
  std::lock_guard lk(mu_);
  invalidMessageHook_ = std::move(h);
}

void Client::SetOnDisconnectedHandler(std::function<void(const std::optional<ws::Error>&)> h) {
  std::lock_guard lk(mu_);
  onDisconnectedHandler_ = std::move(h);
}

void Client::SetOnReconnectedHandler(std::function<void()> h) {
  std::lock_guard lk(mu_);
  onReconnectedHandler_ = std::move(h);
}

// The callback is kept by the dispatcher, not under mu_. It runs on the pump thread, after a
// failed write or a timeout, so a slow callback delays the calls queued behind it.
void Client::SetOnRequestCanceled(CanceledRequestHandler cb) { dispatcher_->SetOnRequestCanceled(std::move(cb)); }

// Runs on every start or redial, because Stop clears the disconnect handler. The client must
// already be owned by a shared_ptr, otherwise shared_from_this throws.
void Client::installHandlers() {
  // The transport may outlive this client; its threads find it gone then.
  std::weak_ptr<Client> weak = shared_from_this();
  client_->SetMessageHandler([weak](const std::string& data) -> ws::Status {
    if (auto self = weak.lock()) return self->paktoMessageHandler(data);
    return {};
  });
  client_->SetFastPathHandler([weak](const std::string& data) -> std::optional<ws::Status> {
    if (auto self = weak.lock()) return self->fastPath(data);
    return std::nullopt;
  });
  client_->SetDisconnectedHandler([weak](const std::optional<ws::Error>& err) {
    if (auto self = weak.lock()) self->onDisconnected(err);
  });
  client_->SetReconnectedHandler([weak] {
    if (auto self = weak.lock()) self->onReconnected();
  });
}

ws::Status Client::Start(const std::string& serverURL) {
  installHandlers();
  // When the transport fails, the dispatcher stays stopped and SendRequest keeps refusing calls.
  if (auto st = client_->Start(fmt::format("{}/{}", serverURL, Id)); !st) return st;
  dispatcher_->Start();
  return {};
}

ws::Status Client::Redial(const std::string& serverURL) {
  installHandlers();
  auto st = client_->Start(fmt::format("{}/{}", serverURL, Id));
  if (!st) {
    // The transport's own reconnection may have won the race; it resumes by itself.
    if (client_->IsConnected()) return {};
    return st;
  }
  // A fresh dispatcher Start already clears any pause and pending call, so there is nothing to
  // resume and the reconnect handler is not run.
  if (!dispatcher_->IsRunning()) {
    dispatcher_->Start();
    return {};
  }
  onReconnected();
  return {};
}

void Client::StartWithRetries(const std::string& serverURL) {
  installHandlers();
  client_->StartWithRetries(fmt::format("{}/{}", serverURL, Id));
  // Without a connection the dispatcher is left stopped, so nothing is queued for a link that
  // never came up.
  if (client_->IsConnected()) dispatcher_->Start();
}

void Client::Stop() {
  // A requested stop neither pauses the dispatcher nor reaches onDisconnectedHandler.
  client_->SetDisconnectedHandler(nullptr);
  client_->StopAndWait();
  if (dispatcher_->IsRunning()) dispatcher_->Stop();
}

bool Client::IsConnected() { return client_->IsConnected(); }

pakto::Result<void> Client::SendRequest(std::shared_ptr<const pakto::Request> request,
                                        const std::function<void(const std::string&)>& beforeQueue) {
  // Checked here because the dispatcher itself would accept the call into its queue even when no
  // pump is running to send it.
  if (!dispatcher_->IsRunning()) return pakto::Fail(pakto::Failure("paktoj client is not started, couldn't send request"));
  auto call = CreateCall(request);
  if (!call) return pakto::Fail(call.error());
  auto text = call->MarshalJSON();
  if (!text) return pakto::Fail(text.error());
  // Copied now, since the call is moved into the bundle below and both values are still needed for
  // logging.
  const std::string id = call->UniqueId;
  const std::string action = call->Action;
  // Runs before queueing can fail. If an error is returned after this point, the caller must
  // itself drop whatever it registered for the id.
  if (beforeQueue) beforeQueue(id);
  if (auto r = dispatcher_->SendRequest(RequestBundle{std::move(*call), std::move(*text)}); !r) {
    Log()->Errorf("error dispatching request [{}, {}]: {}", id, action, r.error().Text());
    return r;
  }
  Log()->Debugf("enqueued CALL [{}, {}]", id, action);
  return {};
}

pakto::Result<void> Client::SendResponse(const std::string& requestId, std::shared_ptr<const pakto::Response> response,
                                         ws::WrittenHandler written) {
  auto result = CreateCallResult(std::move(response), requestId);
  if (!result) return pakto::Fail(result.error());
  auto text = result->MarshalJSON();
  if (!text) return pakto::Fail(pakto::NewError(pakto::GenericError, text.error().Text(), requestId));
  // The callback is handed over only here, so the failures returned above never invoke it.
  if (auto st = client_->WriteThen(*text, std::move(written)); !st) {
    Log()->Errorf("error sending response [{}]: {}", requestId, st.error().Text());
    return pakto::Fail(pakto::NewError(pakto::GenericError, st.error().Text(), requestId));
  }
  Log()->Debugf("sent CALL RESULT [{}]", requestId);
  Log()->Debugf("sent JSON message to server: {}", *text);
  return {};
}

pakto::Result<void> Client::SendError(const std::string& requestId, const pakto::ErrorCode& errorCode,
                                      const std::string& description, const nlohmann::json& details,
                                      ws::WrittenHandler written) {
  auto callError = CreateCallError(requestId, errorCode, description, details);
  if (!callError) return pakto::Fail(callError.error());
  auto text = callError->MarshalJSON();
  if (!text) return pakto::Fail(pakto::NewError(pakto::GenericError, text.error().Text(), requestId));
  if (auto st = client_->WriteThen(*text, std::move(written)); !st) {
    Log()->Errorf("error sending response error [{}]: {}", requestId, st.error().Text());
    return pakto::Fail(pakto::NewError(pakto::GenericError, st.error().Text(), requestId));
  }
  Log()->Debugf("sent CALL ERROR [{}]", requestId);
  Log()->Debugf("sent JSON message to server: {}", *text);
  return {};
}

void Client::HandleFailedResponseError(const std::string& requestId, const pakto::Failure& err,
                                       std::string_view featureName) {
  Log()->Debugf("handling error for failed response [{}]", requestId);
  pakto::Error toSend;
  // Rule failures are translated for the feature, a protocol error keeps its own code and
  // description, and anything else goes out as GenericError. The reply carries requestId in each
  // case, and its own send result is ignored so one failure cannot set off another.
  if (const auto* v = err.AsValidationErrors()) {
    toSend = errorFromValidation(*v, requestId, featureName);
  } else if (const auto* e = err.AsError()) {
    toSend = *e;
  } else {
    toSend = pakto::NewError(pakto::GenericError, err.Text(), requestId);
  }
  (void)SendError(requestId, toSend.Code, toSend.Description, nullptr);
}

namespace {

// [3, ... or [4, ...: a call result or call error. Anything else, malformed frames
// included, takes the ordered path.
bool looksLikeAnswer(const std::string& data) {
  size_t i = 0;
  auto skip = [&] {
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) i++;
  };
  skip();
  if (i >= data.size() || data[i] != '[') return false;
  i++;
  skip();
  if (i >= data.size() || (data[i] != '3' && data[i] != '4')) return false;
  i++;
  skip();
  // The comma proves the type is a single digit: " [ 3 , ..." passes, while "[30,..." stops at the
  // '0' and "[2,..." was already turned down above.
  return i < data.size() && data[i] == ',';
}

}  // namespace

std::optional<ws::Status> Client::fastPath(const std::string& data) {
  // An empty optional tells the transport that the frame was not handled here.
  if (!looksLikeAnswer(data)) return std::nullopt;
  return paktoMessageHandler(data);
}

ws::Status Client::paktoMessageHandler(const std::string& data) {
  auto parsed = ParseRawJsonMessage(data);
  if (!parsed) {
    Log()->Error(parsed.error().Text());
    return ws::Fail(parsed.error());
  }
  Log()->Debugf("received JSON message from server: {}", data);
  auto message = ParseMessage(*parsed, *requestState_);
  if (!message) {
    pakto::Error protoErr = message.error();
    // Saved before the hook runs, so a replacement error can change the code and text but still
    // answers the original message.
    const std::string messageId = protoErr.MessageId;
    InvalidMessageHook hook;
    {
      std::lock_guard lk(mu_);
      hook = invalidMessageHook_;
    }
    if (hook) {
      if (auto replaced = hook(protoErr, data, *parsed)) {
        protoErr = *replaced;
        protoErr.MessageId = messageId;
      }
    }
    // Without an id there is no message the peer could match the error to, so it is only logged
    // and returned.
    if (!messageId.empty()) {
      if (auto st = SendError(messageId, protoErr.Code, protoErr.Description, nullptr); !st) {
        // A failed send takes the place of the parse error as the result.
        return ws::Fail(st.error());
      }
    }
    Log()->Error(protoErr.Text());
    return ws::Fail(pakto::Failure(protoErr));
  }
  if (!*message) return {};  // an answer to a call that is not pending: dropped

  Message& m = **message;
  switch (m.GetMessageTypeId()) {
    case CALL: {
      auto& call = static_cast<Call&>(m);
      Log()->Debugf("handling incoming CALL [{}, {}]", call.UniqueId, call.Action);
      RequestHandler h;
      {
        std::lock_guard lk(mu_);
        h = requestHandler_;
      }
      // The handler runs after mu_ is released, so it may call the setters without deadlocking.
      if (h) h(call.Payload, call.UniqueId, call.Action);
      break;
    }
    case CALL_RESULT: {
      auto& result = static_cast<CallResult&>(m);
      Log()->Debugf("handling incoming CALL RESULT [{}]", result.UniqueId);
      // Only the answer that completed the call in flight goes on; one that lost the
      // race against the call's timeout must not reach the next caller.
      if (!dispatcher_->CompleteRequest(result.UniqueId)) break;
      ResponseHandler h;
      {
        std::lock_guard lk(mu_);
        h = responseHandler_;
      }
      // CompleteRequest has already freed the slot, so the pump may send the next queued call
      // while this handler is still running.
      if (h) h(result.Payload, result.UniqueId);
      break;
    }
    case CALL_ERROR: {
      auto& callError = static_cast<CallError&>(m);
      Log()->Debugf("handling incoming CALL ERROR [{}]", callError.UniqueId);
      // As for results, a late or unmatched error stops here and does not reach the handler.
      if (!dispatcher_->CompleteRequest(callError.UniqueId)) break;
      ErrorHandler h;
      {
        std::lock_guard lk(mu_);
        h = errorHandler_;
      }
      if (h) {
        h(pakto::NewError(callError.ErrorCode, callError.ErrorDescription, callError.UniqueId), callError.ErrorDetails);
      }
      break;
    }
    default:
      break;
  }
  return {};
}

void Client::onDisconnected(const std::optional<ws::Error>& err) {
  Log()->Errorf("disconnected from server {}", err ? err->Text() : "");
  // Pausing comes first, so calls queued by the handler below wait for the link instead of being
  // written to a broken one.
  dispatcher_->Pause();
  std::function<void(const std::optional<ws::Error>&)> h;
  {
    std::lock_guard lk(mu_);
    h = onDisconnectedHandler_;
  }
  if (h) h(err);
}

void Client::onReconnected() {
  std::function<void()> h;
  {
    std::lock_guard lk(mu_);
    h = onReconnectedHandler_;
  }
  // Runs while the dispatcher is still paused after a disconnect. A call queued here goes out only
  // once the handler has returned, so it must not block waiting for that call's answer.
  if (h) h();
  dispatcher_->Resume();
}

}  // namespace paktoj
