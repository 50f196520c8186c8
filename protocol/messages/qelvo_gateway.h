#pragma once
// The gateway endpoint: what the application sees of the protocol. Its own calls are
// sent synchronously (each sender waits for its confirmation); the central system's
// calls reach the three handlers and their answers go back as results or errors.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages/v1.h"
#include "rpc/client.h"
#include "ws/client.h"

namespace pakto10 {

template <class Req>
using Option = std::function<void(Req&)>;
template <class Req>
using Options = std::vector<Option<Req>>;

template <class Conf>
using Confirmation = pakto::Result<std::shared_ptr<const Conf>>;

using AsyncCallback = paktoj::AnswerCallback;

// Errors reported by the endpoint, for a consumer that asked for them.
using ErrorQueue = ws::ErrorQueue;

// Runs fn once the reply to the request that is being handled on this thread has been
// written (true) or could not be (false): work that must follow the reply on the wire
// starts here. Outside a request handler fn runs at once with true.
void AfterReply(std::function<void(bool written)> fn);

class QelvoGateway final : public std::enable_shared_from_this<QelvoGateway> {
 public:
  explicit QelvoGateway(std::shared_ptr<paktoj::Client> client);
  ~QelvoGateway();
  QelvoGateway(const QelvoGateway&) = delete;
  QelvoGateway& operator=(const QelvoGateway&) = delete;

  Confirmation<core::BootNotificationConfirmation> BootNotification(
      const std::string& model, const Options<core::BootNotificationRequest>& options = {});
  Confirmation<core::DataTransferConfirmation> DataTransfer(const std::string& vendorId,
                                                            const Options<core::DataTransferRequest>& options = {});
  Confirmation<firmware::DiagnosticsStatusNotificationConfirmation> DiagnosticsStatusNotification(
      const firmware::DiagnosticsStatus& status,
      const Options<firmware::DiagnosticsStatusNotificationRequest>& options = {});
  std::shared_ptr<ErrorQueue> Errors();
  Confirmation<firmware::FirmwareStatusNotificationConfirmation> FirmwareStatusNotification(
      const firmware::FirmwareStatus& status,
      const Options<firmware::FirmwareStatusNotificationRequest>& options = {});
  Confirmation<core::HeartbeatConfirmation> Heartbeat(const Options<core::HeartbeatRequest>& options = {});
  bool IsConnected();
  Confirmation<core::MeterValuesConfirmation> MeterValues(int connectorId,
                                                          const std::vector<types::MeterValue>& meterValues,
                                                          const Options<core::MeterValuesRequest>& options = {});
  pakto::Result<std::shared_ptr<const pakto::Response>> SendRequest(std::shared_ptr<const pakto::Request> request);
  pakto::Result<void> SendRequestAsync(std::shared_ptr<const pakto::Request> request, AsyncCallback callback);
  // Each fills (or, with nullptr, empties) the routes of its profile's incoming calls.
  void SetCoreHandler(std::shared_ptr<core::QelvoGatewayHandler> handler);
  void SetFirmwareManagementHandler(std::shared_ptr<firmware::QelvoGatewayHandler> handler);
  void SetRemoteTriggerHandler(std::shared_ptr<remotetrigger::QelvoGatewayHandler> handler);
  // Connects to "<url>/<id>". On an endpoint that is already started a working
  // connection is kept; a broken one is dialled again (transport only): queued calls and
  // the callers waiting for answers stay.
  ws::Status Start(const std::string& centralSystemURL);
  Confirmation<core::StatusNotificationConfirmation> StatusNotification(
      const std::string& serviceId, const core::QelvoGatewayErrorCode& errorCode,
      const core::QelvoGatewayStatus& status, const Options<core::StatusNotificationRequest>& options = {});
  void Stop();

  std::shared_ptr<paktoj::Client> Client() const { return client_; }
  // Wires the client's handlers to this endpoint (done by NewQelvoGateway).
  void Init();

 private:
  // The answer of a handler: a confirmation or a failure. Empty when the route does not
  // take the request it was given.
  using RouteAnswer = std::optional<std::pair<std::shared_ptr<const pakto::Response>, std::optional<pakto::Failure>>>;
  using Route = std::function<RouteAnswer(const pakto::Request&)>;

  template <class Req, class Conf, class H>
  void setRoute(const char* action, const std::shared_ptr<H>& handler, pakto10::Reply<Conf> (H::*op)(const Req&));
  void stopLocked();
  void onRequestTimeout(const std::string& uniqueId, std::shared_ptr<const pakto::Request> request,
                        const pakto::Error& err);
  void handleIncomingRequest(std::shared_ptr<const pakto::Request> request, const std::string& uniqueId,
                             const std::string& action);
  void sendResponse(std::shared_ptr<const pakto::Response> confirmation, std::optional<pakto::Failure> err,
                    const std::string& uniqueId, std::vector<std::function<void(bool)>> afterReply);
  void replyNotSupported(const std::string& uniqueId, const std::string& action);
  void report(const pakto::Failure& f);
  paktoj::WaitingCallers& waiting() { return client_->Dispatcher()->Waiting(); }

  template <class Conf, class Req>
  Confirmation<Conf> sendTyped(std::shared_ptr<Req> request, const Options<Req>& options);

  std::shared_ptr<paktoj::Client> client_;
  std::mutex routesMu_;
  std::map<std::string, Route, std::less<>> routes_;  // action -> handler of the incoming call

  std::mutex startMu_;  // one Start or Stop at a time
  bool started_ = false;
  // Senders hold it shared while they register and queue, Stop exclusive while it
  // releases the waiting callers: no caller is registered after the release.
  std::shared_mutex lifecycleMu_;
  std::mutex errMu_;
  std::shared_ptr<ErrorQueue> errC_;
};

// Builds the stack for the gateway id. Without a transport a plain one with default
// timeouts is made; without a client one with an unbounded queue and the three
// profiles. The subprotocol "pakto1.0" is requested on the transport.
std::shared_ptr<QelvoGateway> NewQelvoGateway(const std::string& id, std::shared_ptr<paktoj::Client> client,
                                              std::shared_ptr<ws::WsClient> transport);

}  // namespace pakto10
