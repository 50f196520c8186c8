#pragma once
// The protocol client: joins the frame layer to the WebSocket transport. Outgoing
// calls go through the dispatcher (one in flight); received frames are parsed and
// handed to the request, response and error handlers.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/error.h"
#include "records/feature.h"
#include "rpc/dispatcher.h"
#include "rpc/frames.h"
#include "rpc/state.h"
#include "ws/client.h"

namespace paktoj {

using RequestHandler = std::function<void(std::shared_ptr<const pakto::Request> request, const std::string& uniqueId,
                                          const std::string& action)>;
using ResponseHandler = std::function<void(std::shared_ptr<const pakto::Response> confirmation, const std::string& uniqueId)>;
using ErrorHandler = std::function<void(const pakto::Error& err, const nlohmann::json& details)>;
// Consulted when a received frame fails to parse; may replace the error sent back.
using InvalidMessageHook =
    std::function<std::optional<pakto::Error>(const pakto::Error& err, const std::string& rawMessage, const RawMessage& parsed)>;

class Client : public Endpoint, public std::enable_shared_from_this<Client> {
 public:
  Client(std::string id, std::shared_ptr<ws::WsClient> wsClient, std::shared_ptr<ClientDispatcher> dispatcher,
         std::shared_ptr<ClientState> state, std::vector<pakto::Profile> profiles);
  ~Client() override;

  const std::string Id;

  void SetRequestHandler(RequestHandler h);
  void SetResponseHandler(ResponseHandler h);
  void SetErrorHandler(ErrorHandler h);
  void SetInvalidMessageHook(InvalidMessageHook h);
  void SetOnDisconnectedHandler(std::function<void(const std::optional<ws::Error>&)> h);
  void SetOnReconnectedHandler(std::function<void()> h);
  void SetOnRequestCanceled(CanceledRequestHandler cb);

  // Connects the transport to "<url>/<Id>" and starts the dispatcher; the transport's
  // error is returned unchanged.
  ws::Status Start(const std::string& serverURL);
  // For a started client whose link is down: dials the transport again and resumes the
  // paused dispatcher, keeping the queued and the pending call. Succeeds also when the
  // transport's own reconnection got there first.
  ws::Status Redial(const std::string& serverURL);
  void StartWithRetries(const std::string& serverURL);
  // Closes the connection, stops the dispatcher and waits until the connection ended.
  void Stop();
  bool IsConnected();

  // Queues a call; its answer arrives through the response or error handler, or
  // through the cancel callback. `beforeQueue` sees the call's unique id before the
  // call can be sent, so whoever waits for the answer is known before it can arrive.
  pakto::Result<void> SendRequest(std::shared_ptr<const pakto::Request> request,
                                  const std::function<void(const std::string& uniqueId)>& beforeQueue = nullptr);
  // `written`, when set and the reply was handed to the transport, is told once whether
  // the frame went out.
  pakto::Result<void> SendResponse(const std::string& requestId, std::shared_ptr<const pakto::Response> response,
                                   ws::WrittenHandler written = nullptr);
  pakto::Result<void> SendError(const std::string& requestId, const pakto::ErrorCode& errorCode,
                                const std::string& description, const nlohmann::json& details,
                                ws::WrittenHandler written = nullptr);
  // Tells the peer why a reply could not be built or sent.
  void HandleFailedResponseError(const std::string& requestId, const pakto::Failure& err, std::string_view featureName);

  std::shared_ptr<ClientDispatcher> Dispatcher() const { return dispatcher_; }
  std::shared_ptr<ClientState> RequestState() const { return requestState_; }
  std::shared_ptr<ws::WsClient> Transport() const { return client_; }

 private:
  ws::Status paktoMessageHandler(const std::string& data);
  // Answers to our own calls are handled where they are read; calls go on in order.
  std::optional<ws::Status> fastPath(const std::string& data);
  void onDisconnected(const std::optional<ws::Error>& err);
  void onReconnected();
  void installHandlers();

  std::shared_ptr<ws::WsClient> client_;
  std::mutex mu_;
  RequestHandler requestHandler_;
  ResponseHandler responseHandler_;
  ErrorHandler errorHandler_;
  std::function<void(const std::optional<ws::Error>&)> onDisconnectedHandler_;
  std::function<void()> onReconnectedHandler_;
  InvalidMessageHook invalidMessageHook_;
  std::shared_ptr<ClientDispatcher> dispatcher_;
  std::shared_ptr<ClientState> requestState_;
};

// A client for the id over the transport. Without a dispatcher one is made with a
// queue of capacity 10 and the 30 s call timeout; without a state a new one.
// Dispatcher, parser and client share one pending-request record.
std::shared_ptr<Client> NewClient(const std::string& id, std::shared_ptr<ws::WsClient> wsClient,
                                  std::shared_ptr<ClientDispatcher> dispatcher, std::shared_ptr<ClientState> state,
                                  std::vector<pakto::Profile> profiles);

}  // namespace paktoj
