// TriggerMessage: the answer goes back at once; the requested message is sent by a task of
// its own, started once the answer is on the wire, so the central system always sees the
// confirmation before the triggered message.
#include <map>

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

namespace {

// What a triggered message does: its answer, and the sending it starts once the answer
// is out.
using TriggerAction = rt::TriggerMessageStatus (*)(QelvoGatewayHandler& h, const rt::TriggerMessageRequest& request);

rt::TriggerMessageStatus triggerHeartbeat(QelvoGatewayHandler& h, const rt::TriggerMessageRequest&) {
  h.afterReply([gw = h.Endpoint()] {
    auto c = gw->Heartbeat();
    if (!c) logging::Log().Fatal(c.error().Text());
    const auto& t = (*c)->CurrentTime;
    logging::Log().WithField("message", "Heartbeat").Infof("clock synchronized: {}",
                                                          t ? t->FormatTimestamp() : std::string("<nil>"));
  });
  return rt::TriggerMessageStatusAccepted;
}

rt::TriggerMessageStatus triggerStatusNotification(QelvoGatewayHandler& h, const rt::TriggerMessageRequest& request) {
  auto connector = getTriggerDeviceID(request);
  if (connector && *connector != 0) {
    logging::Log().WithField("message", "TriggerMessage").Errorf("cannot trigger {}: requested invalid connector {}",
                                                                 request.RequestedMessage, *connector);
    return rt::TriggerMessageStatusRejected;
  }
  h.afterReply([&h, gw = h.Endpoint()] {
    auto c = gw->StatusNotification("0", h.errorCode, h.status);
    if (!c) logging::Log().Fatal(c.error().Text());
    logging::Log().WithField("message", "StatusNotification").Infof("status for connector {} sent: {}", 0, h.status);
  });
  return rt::TriggerMessageStatusAccepted;
}

rt::TriggerMessageStatus triggerDiagnosticsStatusNotification(QelvoGatewayHandler& h, const rt::TriggerMessageRequest&) {
  h.afterReply([gw = h.Endpoint()] {
    auto c = gw->DiagnosticsStatusNotification(firmware::DiagnosticsStatusIdle);
    if (!c) logging::Log().Fatal(c.error().Text());
    logging::Log().WithField("message", "DiagnosticsStatusNotification").Info("diagnostics status notified");
  });
  return rt::TriggerMessageStatusAccepted;
}

rt::TriggerMessageStatus reject(QelvoGatewayHandler&, const rt::TriggerMessageRequest&) {
  return rt::TriggerMessageStatusRejected;
}

// Messages the gateway knows but does not send on request are rejected; the rest are
// "NotImplemented".
const std::map<std::string, TriggerAction, std::less<>>& triggerActions() {
  static const std::map<std::string, TriggerAction, std::less<>> table = {
      {rt::MessageTriggerHeartbeat, &triggerHeartbeat},
      {rt::MessageTriggerStatusNotification, &triggerStatusNotification},
      {rt::MessageTriggerDiagnosticsStatusNotification, &triggerDiagnosticsStatusNotification},
      {rt::MessageTriggerBootNotification, &reject},
      {rt::MessageTriggerMeterValues, &reject},
      {rt::MessageTriggerFirmwareStatusNotification, &reject},
  };
  return table;
}

}  // namespace

pakto10::Reply<rt::TriggerMessageConfirmation> QelvoGatewayHandler::OnTriggerMessage(
    const rt::TriggerMessageRequest& request) {
  logging::Log().WithField("message", "TriggerMessage").Infof("received trigger for {}", request.RequestedMessage);
  auto conf = std::make_shared<rt::TriggerMessageConfirmation>();
  const auto& table = triggerActions();
  auto it = table.find(request.RequestedMessage);
  conf->Status = it == table.end() ? rt::TriggerMessageStatusNotImplemented : it->second(*this, request);
  return conf;
}

}  // namespace gateway
