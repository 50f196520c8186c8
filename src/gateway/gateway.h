#pragma once
// The application's side of the link to the central system: the handler object that answers
// every incoming request, the connect, heartbeat and watchdog tasks, the status reader, and
// the maintenance procedures (triggered messages, firmware download).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cameras/evidence.h"
#include "configs/global_config.h"
#include "common/context.h"
#include "common/error.h"
#include "common/metrics.h"
#include "common/time_text.h"
#include "gateway/config_table.h"
#include "gateway/tasks.h"
#include "logging/log.h"
#include "messages/qelvo_gateway.h"
#include "messages/types/datetime.h"
#include "scales/service.h"
#include "ws/client.h"

namespace gateway {

namespace core = pakto10::core;
namespace firmware = pakto10::firmware;
namespace remotetrigger = pakto10::remotetrigger;

using namespace std::chrono_literals;

// Every period and limit of this subsystem. The defaults are the product's; tests and
// commissioning shorten them.
struct GatewaySettings {
  Duration initialHeartbeatInterval = 5s;  // until a boot notification is accepted
  Duration initialWatchdogPeriod = 10s;
  Duration connectRetry = 15s;
  // While control_centre_url is empty, its warning is repeated at most this often.
  Duration emptyURLWarnEvery = 1min;
  // Status reader: period from `status_read_interval_seconds`, plus a random delay up to this.
  Duration statusDelayMax = 20s;
  Duration firmwareInstallWait = 5s;
  // A firmware server that never finishes its answer must not keep "Downloading" forever.
  Duration firmwareDownloadTimeout = 10min;
  std::string firmwareTarget = "/tmp/out.bin";
  // Looked up on the search path unless it contains a slash.
  std::string dateProgram = "date";
  ws::ClientTimeoutConfig wsTimeouts = ws::NewClientTimeoutConfig();
  // Connect, read and RLWS settling limits of the scale drivers the gateway creates.
  scales::DriverSettings scaleDrivers;
  // Snapshot, zoom and plate-polling timings of the camera step of a capture.
  cameras::CaptureSettings cameras;

  // From the settings file (see ApplySettingsFile).
  std::string gatewayId;  // with gatewayPassword, the Basic auth of the link
  std::string gatewayPassword;
  std::string gatewayModel;
  std::string firmwareVersion;
  bool tlsEnabled = false;
  std::string caCertificate;  // extra trust besides the system's
  std::string clientCertificate;
  std::string clientCertificateKey;
  bool statusNotification = true;
  Duration statusReadPeriod = 30s;
};

// Takes the settings file's part into s: identity, TLS, the status reader and the camera
// settings (whose timings start again from their defaults: tune them afterwards).
void ApplySettingsFile(GatewaySettings& s, const configs::GlobalConfig& c);

class QelvoGatewayHandler final : public core::QelvoGatewayHandler,
                                  public firmware::QelvoGatewayHandler,
                                  public remotetrigger::QelvoGatewayHandler {
 public:
  QelvoGatewayHandler(std::shared_ptr<pakto10::QelvoGateway> endpoint, GatewaySettings settings);
  ~QelvoGatewayHandler() override;
  QelvoGatewayHandler(const QelvoGatewayHandler&) = delete;
  QelvoGatewayHandler& operator=(const QelvoGatewayHandler&) = delete;

  // core
  pakto10::Reply<core::CaptureProcessConfirmation> OnCaptureProcess(const core::CaptureProcessRequest& request) override;
  pakto10::Reply<core::ChangeConfigurationConfirmation> OnChangeConfiguration(
      const core::ChangeConfigurationRequest& request) override;
  pakto10::Reply<core::ClearCacheConfirmation> OnClearCache(const core::ClearCacheRequest& request) override;
  pakto10::Reply<core::DataTransferConfirmation> OnDataTransfer(const core::DataTransferRequest& request) override;
  pakto10::Reply<core::GetConfigurationConfirmation> OnGetConfiguration(
      const core::GetConfigurationRequest& request) override;
  pakto10::Reply<core::ResetConfirmation> OnReset(const core::ResetRequest& request) override;
  // firmware management
  pakto10::Reply<firmware::GetDiagnosticsConfirmation> OnGetDiagnostics(
      const firmware::GetDiagnosticsRequest& request) override;
  pakto10::Reply<firmware::UpdateFirmwareConfirmation> OnUpdateFirmware(
      const firmware::UpdateFirmwareRequest& request) override;
  // remote trigger
  pakto10::Reply<remotetrigger::TriggerMessageConfirmation> OnTriggerMessage(
      const remotetrigger::TriggerMessageRequest& request) override;

  // Connection fields, shared by the connect, heartbeat, watchdog and status tasks.
  bool IsConnectedToCS() const { return isConnectedToCS.load(); }
  void SetConnectedToCS(bool v) {
    isConnectedToCS.store(v);
    common::metrics::Set("link_up", {}, v ? 1 : 0);
  }
  Duration HeartbeatInterval() const { return Duration(heartbeatInterval.load()); }
  void SetHeartbeatInterval(Duration d) {
    heartbeatInterval.store(d.count());
    common::metrics::Set("heartbeat_interval_seconds", {}, std::chrono::duration<double>(d).count());
  }
  common::SysTime LastHeartbeat() const { return common::SysTime(Duration(lastHeartbeat.load())); }
  void SetLastHeartbeat(common::SysTime t) { lastHeartbeat.store(t.time_since_epoch().count()); }

  // A copy of the configuration table.
  ConfigurationTable Configuration() const;

  // Starts a short-lived task (status pass, triggered message, firmware procedure).
  void StartBackground(std::function<void()> fn) { background_.Start(std::move(fn)); }
  // Starts a short-lived task once the reply to the request being handled is written.
  void afterReply(std::function<void()> fn);
  // Waits for the short-lived tasks started so far (tests).
  void WaitBackground() { background_.Join(); }

  // Starts a long-running task with a share of Wg.
  void StartTask(std::function<void()> fn);

  // Registers the handler with its endpoint for the three profiles.
  void Register(const std::shared_ptr<QelvoGatewayHandler>& self);

  // Cancels Context, joins every task and, when registered, stops the endpoint and releases
  // it. The process itself never calls it; tests do.
  void Shutdown();

  const std::shared_ptr<pakto10::QelvoGateway>& Endpoint() const { return endpoint_; }
  const GatewaySettings& Settings() const { return settings_; }

  // Fields in the order the rest of the subsystem knows them.
  core::QelvoGatewayStatus status = core::QelvoGatewayStatusAvailable;
  core::QelvoGatewayErrorCode errorCode = core::QelvoGatewayErrorCodeNoError;

 private:
  mutable std::mutex configMu_;
  ConfigurationTable configuration;

 public:
  std::atomic<bool> isConnectedToCS{false};
  std::atomic<Duration::rep> heartbeatInterval;
  Ticker heartbeatTicker;
  std::atomic<Duration::rep> lastHeartbeat;  // since the epoch of the system clock
  Ticker watchDogInterval;
  Ticker statusReadTicker;
  WaitGroup Wg;
  common::ContextPtr Context;

 private:
  std::shared_ptr<pakto10::QelvoGateway> endpoint_;
  GatewaySettings settings_;
  common::TaskGroup longRunning_{logging::TaskGuard("gateway task")};
  common::TaskGroup background_{logging::TaskGuard("gateway task")};
  std::atomic<bool> registered_{false};
  std::once_flag shutdown_;
};

// The process's endpoint, made by InitQelvoGateway.
std::shared_ptr<pakto10::QelvoGateway> ProcessGateway();

// Builds the endpoint (plain or TLS by `tls_enabled`) and the handler, starts the tasks and
// returns once the first connection attempt that reached the central system has finished.
std::shared_ptr<QelvoGatewayHandler> InitQelvoGateway(const std::string& gatewayId, const std::string& csURL,
                                                      const GatewaySettings& settings = {});

// The endpoint with HTTP Basic credentials on the handshake.
std::shared_ptr<pakto10::QelvoGateway> setupQelvoGateway(const std::string& gatewayId, const GatewaySettings& settings);
// The endpoint over TLS: system roots plus `ca_certificate`, optional client certificate.
std::shared_ptr<pakto10::QelvoGateway> setupTlsQelvoGateway(const std::string& gatewayId,
                                                             const GatewaySettings& settings);

// The connect task: one attempt at once, then one per retry period while not connected.
void qelvoGatewayConnect(const std::string& csURL, QelvoGatewayHandler& handler, std::shared_ptr<OneShot> first);
// Sends the boot notification and applies an accepted answer.
common::Status BootNotificationRequest(pakto10::QelvoGateway& gw, QelvoGatewayHandler& handler);
// Sets the operating-system clock with `date --set`.
common::Status setSystemDate(const pakto10::types::DateTime& t, const std::string& program = "date");
// The text given to `date --set`: 2026-03-5 07:4:9, in the timestamp's own zone offset.
std::string FormatSystemDate(const pakto10::types::DateTime& t);
void HeartbeatReq(pakto10::QelvoGateway& gw, QelvoGatewayHandler& handler);
void watchDog(QelvoGatewayHandler& handler);

// Status reporting.
void statusIntervalReader(QelvoGatewayHandler& handler);
void readStatus(QelvoGatewayHandler& handler);
common::Status updateStatus(QelvoGatewayHandler& handler, const std::string& serviceId,
                            const core::QelvoGatewayStatus& status,
                            const pakto10::Options<core::StatusNotificationRequest>& options = {});

// Triggers and firmware.
std::optional<int> getTriggerDeviceID(const remotetrigger::TriggerMessageRequest& request);
void updateFirmware(QelvoGatewayHandler& handler, const std::string& location);
void updateFirmwareStatus(QelvoGatewayHandler& handler, const firmware::FirmwareStatus& status);
common::Status downloadFile(const std::string& target, const std::string& url, Duration timeout,
                            const common::ContextPtr& ctx = nullptr);

// The texts in brackets, separated by single spaces: [a b c].
std::string FormatList(const std::vector<std::string>& items);

}  // namespace gateway
