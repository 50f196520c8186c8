// Requests that are acknowledged without further effect.
#include "gateway/gateway.h"
#include "logging/log.h"

namespace gateway {

namespace {

// A decoded JSON value as logged: texts bare, null as <nil>, the rest as compact JSON.
std::string formatAny(const nlohmann::json& v) {
  // Tested before dump(), which would print the word null instead of the <nil> that other log
  // texts in this namespace use for a missing value.
  if (v.is_null()) return "<nil>";
  // dump() would put quotes round a text and escape characters inside it.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

pakto10::Reply<firmware::GetDiagnosticsConfirmation> QelvoGatewayHandler::OnGetDiagnostics(
    const firmware::GetDiagnosticsRequest&) {
  logging::Log().WithField("message", "GetDiagnostics").Warn("no diagnostics upload logic implemented yet");
  // Goes out as constructed: no field is filled in, because no upload was started that it could
  // describe.
  return std::make_shared<firmware::GetDiagnosticsConfirmation>();
}

pakto10::Reply<core::ResetConfirmation> QelvoGatewayHandler::OnReset(const core::ResetRequest&) {
  logging::Log().WithField("message", "Reset").Warn("no reset logic implemented yet");
  auto conf = std::make_shared<core::ResetConfirmation>();
  // Accepted is answered although this handler stops and restarts nothing; the process goes on
  // running after the reply.
  conf->Status = core::ResetStatusAccepted;
  return conf;
}

pakto10::Reply<core::ClearCacheConfirmation> QelvoGatewayHandler::OnClearCache(const core::ClearCacheRequest&) {
  logging::Log().WithField("message", "ClearCache").Info("cleared mocked cache");
  auto conf = std::make_shared<core::ClearCacheConfirmation>();
  conf->Status = core::ClearCacheStatusAccepted;
  return conf;
}

pakto10::Reply<core::DataTransferConfirmation> QelvoGatewayHandler::OnDataTransfer(
    const core::DataTransferRequest& request) {
  logging::Log().WithField("message", "DataTransfer").Infof("data transfer [Vendor: {} Message: {}]: {}",
                                                            request.VendorId, request.MessageId,
                                                            formatAny(request.Data));
  auto conf = std::make_shared<core::DataTransferConfirmation>();
  // Each vendor and message id gets this same status: the request's content reaches the log line
  // above and nothing else.
  conf->Status = core::DataTransferStatusAccepted;
  return conf;
}

}  // namespace gateway
