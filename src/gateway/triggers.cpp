// TriggerMessage: the answer goes back at once; the requested message is sent by a task of
// its own, started once the answer is on the wire, so the central system always sees the
// confirmation before the triggered message.
#include "gateway/gateway.h"
#include "logging/log.h"

namespace gateway {

namespace rt = remotetrigger;

namespace {

std::optional<int> getTriggerIntField(const rt::TriggerMessageRequest& request, std::string_view name) {
  // The request record has no DeviceId; connectorId is its only integer field.
  if (name == "ConnectorId") return request.ConnectorId;
  return std::nullopt;
}

}  // namespace

std::optional<int> getTriggerDeviceID(const rt::TriggerMessageRequest& request) {
  if (auto v = getTriggerIntField(request, "DeviceId")) return v;
  return getTriggerIntField(request, "ConnectorId");
}

pakto10::Reply<rt::TriggerMessageConfirmation> QelvoGatewayHandler::OnTriggerMessage(
    const rt::TriggerMessageRequest& request) {
  auto log = logging::Log().WithField("message", "TriggerMessage");
  log.Infof("received trigger for {}", request.RequestedMessage);
  auto conf = std::make_shared<rt::TriggerMessageConfirmation>();
  const auto& what = request.RequestedMessage;
  auto gw = Endpoint();

  if (what == rt::MessageTriggerHeartbeat) {
    conf->Status = rt::TriggerMessageStatusAccepted;
    afterReply([gw] {
      auto c = gw->Heartbeat();
      if (!c) logging::Log().Fatal(c.error().Text());
      const auto& t = (*c)->CurrentTime;
      logging::Log().WithField("message", "Heartbeat").Infof("clock synchronized: {}",
                                                            t ? t->FormatTimestamp() : std::string("<nil>"));
    });
  } else if (what == rt::MessageTriggerStatusNotification) {
    auto connector = getTriggerDeviceID(request);
    if (connector && *connector != 0) {
      log.Errorf("cannot trigger {}: requested invalid connector {}", what, *connector);
      conf->Status = rt::TriggerMessageStatusRejected;
      return conf;
    }
    conf->Status = rt::TriggerMessageStatusAccepted;
    afterReply([this, gw] {
      auto c = gw->StatusNotification("0", errorCode, status);
      if (!c) logging::Log().Fatal(c.error().Text());
      logging::Log().WithField("message", "StatusNotification").Infof("status for connector {} sent: {}", 0, status);
    });
  } else if (what == rt::MessageTriggerDiagnosticsStatusNotification) {
    conf->Status = rt::TriggerMessageStatusAccepted;
    afterReply([gw] {
      auto c = gw->DiagnosticsStatusNotification(firmware::DiagnosticsStatusIdle);
      if (!c) logging::Log().Fatal(c.error().Text());
      logging::Log().WithField("message", "DiagnosticsStatusNotification").Info("diagnostics status notified");
    });
  } else if (what == rt::MessageTriggerBootNotification || what == rt::MessageTriggerMeterValues ||
             what == rt::MessageTriggerFirmwareStatusNotification) {
    conf->Status = rt::TriggerMessageStatusRejected;
  } else {
    conf->Status = rt::TriggerMessageStatusNotImplemented;
  }
  return conf;
}

}  // namespace gateway
