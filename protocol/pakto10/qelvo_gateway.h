#pragma once
// The gateway endpoint: what the application sees of the protocol. Its own calls are
// sent synchronously (each sender waits for its confirmation); the central system's
// calls reach the three handlers and their answers go back as results or errors.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "callbackqueue/callbackqueue.h"
#include "pakto10/v1.h"
#include "paktoj/client.h"
#include "ws/client.h"

namespace pakto10 {

template <class Req>
using Option = std::function<void(Req&)>;
template <class Req>
using Options = std::vector<Option<Req>>;

template <class Conf>
using Confirmation = pakto::Result<std::shared_ptr<const Conf>>;

using AsyncCallback = std::function<void(std::shared_ptr<const pakto::Response>, std::optional<pakto::Failure>)>;

// Errors reported by the endpoint, for a consumer that asked for them.
class ErrorQueue {
 public:
  bool Push(pakto::Failure f);  // waits while full; false once closed
  std::optional<pakto::Failure> Pop(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<pakto::Failure> items_;
  bool closed_ = false;
};

class QelvoGateway {
 public:
  virtual ~QelvoGateway() = default;
  virtual Confirmation<core::BootNotificationConfirmation> BootNotification(
      const std::string& model, const Options<core::BootNotificationRequest>& options = {}) = 0;
  virtual Confirmation<core::DataTransferConfirmation> DataTransfer(
      const std::string& vendorId, const Options<core::DataTransferRequest>& options = {}) = 0;
  virtual Confirmation<firmware::DiagnosticsStatusNotificationConfirmation> DiagnosticsStatusNotification(
      const firmware::DiagnosticsStatus& status,
      const Options<firmware::DiagnosticsStatusNotificationRequest>& options = {}) = 0;
  virtual std::shared_ptr<ErrorQueue> Errors() = 0;
  virtual Confirmation<firmware::FirmwareStatusNotificationConfirmation> FirmwareStatusNotification(
      const firmware::FirmwareStatus& status,
      const Options<firmware::FirmwareStatusNotificationRequest>& options = {}) = 0;
  virtual Confirmation<core::HeartbeatConfirmation> Heartbeat(const Options<core::HeartbeatRequest>& options = {}) = 0;
  virtual bool IsConnected() = 0;
  virtual Confirmation<core::MeterValuesConfirmation> MeterValues(
      int connectorId, const std::vector<types::MeterValue>& meterValues,
      const Options<core::MeterValuesRequest>& options = {}) = 0;
  virtual pakto::Result<std::shared_ptr<const pakto::Response>> SendRequest(
      std::shared_ptr<const pakto::Request> request) = 0;
  virtual pakto::Result<void> SendRequestAsync(std::shared_ptr<const pakto::Request> request,
                                               AsyncCallback callback) = 0;
  virtual void SetCoreHandler(std::shared_ptr<core::QelvoGatewayHandler> handler) = 0;
  virtual void SetFirmwareManagementHandler(std::shared_ptr<firmware::QelvoGatewayHandler> handler) = 0;
  virtual void SetRemoteTriggerHandler(std::shared_ptr<remotetrigger::QelvoGatewayHandler> handler) = 0;
  // Connects to "<url>/<id>". On an endpoint that is already started a working
  // connection is kept; a broken one is dialled again (transport only): queued calls and
  // the callers waiting for answers stay.
  virtual ws::Status Start(const std::string& centralSystemURL) = 0;
  virtual Confirmation<core::StatusNotificationConfirmation> StatusNotification(
      const std::string& serviceId, const core::QelvoGatewayErrorCode& errorCode,
      const core::QelvoGatewayStatus& status, const Options<core::StatusNotificationRequest>& options = {}) = 0;
  virtual void Stop() = 0;
};

// Runs fn once the reply to the request that is being handled on this thread has been
// written (true) or could not be (false): work that must follow the reply on the wire
// starts here. Outside a request handler fn runs at once with true.
void AfterReply(std::function<void(bool written)> fn);

// Builds the stack for the gateway id. Without a transport a plain one with default
// timeouts is made; without a client one with an unbounded queue and the three
// profiles. The subprotocol "pakto1.0" is requested on the transport.
std::shared_ptr<QelvoGateway> NewQelvoGateway(const std::string& id, std::shared_ptr<paktoj::Client> client,
                                              std::shared_ptr<ws::WsClient> transport);

class qelvoGateway final : public QelvoGateway, public std::enable_shared_from_this<qelvoGateway> {
 public:
  explicit qelvoGateway(std::shared_ptr<paktoj::Client> client);
  ~qelvoGateway() override;

  Confirmation<core::BootNotificationConfirmation> BootNotification(
      const std::string& model, const Options<core::BootNotificationRequest>& options) override;
  Confirmation<core::DataTransferConfirmation> DataTransfer(const std::string& vendorId,
                                                            const Options<core::DataTransferRequest>& options) override;
  Confirmation<firmware::DiagnosticsStatusNotificationConfirmation> DiagnosticsStatusNotification(
      const firmware::DiagnosticsStatus& status,
      const Options<firmware::DiagnosticsStatusNotificationRequest>& options) override;
  std::shared_ptr<ErrorQueue> Errors() override;
  Confirmation<firmware::FirmwareStatusNotificationConfirmation> FirmwareStatusNotification(
      const firmware::FirmwareStatus& status,
      const Options<firmware::FirmwareStatusNotificationRequest>& options) override;
  Confirmation<core::HeartbeatConfirmation> Heartbeat(const Options<core::HeartbeatRequest>& options) override;
  bool IsConnected() override;
  Confirmation<core::MeterValuesConfirmation> MeterValues(int connectorId,
                                                          const std::vector<types::MeterValue>& meterValues,
                                                          const Options<core::MeterValuesRequest>& options) override;
  pakto::Result<std::shared_ptr<const pakto::Response>> SendRequest(std::shared_ptr<const pakto::Request> request) override;
  pakto::Result<void> SendRequestAsync(std::shared_ptr<const pakto::Request> request, AsyncCallback callback) override;
  void SetCoreHandler(std::shared_ptr<core::QelvoGatewayHandler> handler) override;
  void SetFirmwareManagementHandler(std::shared_ptr<firmware::QelvoGatewayHandler> handler) override;
  void SetRemoteTriggerHandler(std::shared_ptr<remotetrigger::QelvoGatewayHandler> handler) override;
  ws::Status Start(const std::string& centralSystemURL) override;
  Confirmation<core::StatusNotificationConfirmation> StatusNotification(
      const std::string& serviceId, const core::QelvoGatewayErrorCode& errorCode,
      const core::QelvoGatewayStatus& status, const Options<core::StatusNotificationRequest>& options) override;
  void Stop() override;

  std::shared_ptr<paktoj::Client> Client() const { return client_; }
  // Wires the client's handlers to this endpoint (done by NewQelvoGateway).
  void Init();

 private:
  void stopLocked();
  void onRequestTimeout(const std::string& uniqueId, std::shared_ptr<const pakto::Request> request,
                        const pakto::Error& err);
  void handleIncomingRequest(std::shared_ptr<const pakto::Request> request, const std::string& uniqueId,
                             const std::string& action);
  void sendResponse(std::shared_ptr<const pakto::Response> confirmation, std::optional<pakto::Failure> err,
                    const std::string& uniqueId, std::vector<std::function<void(bool)>> afterReply);
  void replyNotSupported(const std::string& uniqueId, const std::string& action);
  void report(pakto::Failure f);

  template <class Conf, class Req>
  Confirmation<Conf> sendTyped(std::shared_ptr<Req> request, const Options<Req>& options);

  std::shared_ptr<paktoj::Client> client_;
  std::mutex handlersMu_;
  std::shared_ptr<core::QelvoGatewayHandler> coreHandler_;
  std::shared_ptr<firmware::QelvoGatewayHandler> firmwareHandler_;
  std::shared_ptr<remotetrigger::QelvoGatewayHandler> remoteTriggerHandler_;
  callbackqueue::WaitingCallers waiting_;

  std::mutex startMu_;  // one Start or Stop at a time
  bool started_ = false;
  // Senders hold it shared while they register and queue, Stop exclusive while it
  // releases the waiting callers: no caller is registered after the release.
  std::shared_mutex lifecycleMu_;
  std::mutex errMu_;
  std::shared_ptr<ErrorQueue> errC_;
};

}  // namespace pakto10
