// GetConfiguration and ChangeConfiguration. Values never reach the log: the packed service
// list holds camera passwords.
#include <fmt/format.h>

#include "gateway/gateway.h"
#include "logging/log.h"

namespace gateway {

pakto10::Reply<core::GetConfigurationConfirmation> QelvoGatewayHandler::OnGetConfiguration(
    const core::GetConfigurationRequest& request) {
  auto log = logging::Log().WithField("message", "GetConfiguration");
  log.Infof("request: {}", FormatList(request.Key));
  auto conf = std::make_shared<core::GetConfigurationConfirmation>();
  // Held until the reply is built, so the answer shows one state of the table even while
  // OnChangeConfiguration stores a record. The mutex isn't recursive: nothing called from here on
  // may lock configMu_ again.
  std::lock_guard lk(configMu_);
  // An empty key list asks for the whole table, and the loop below then has nothing to do.
  if (request.Key.empty()) {
    for (const auto& [key, entry] : configuration) conf->ConfigurationKey.push_back(entry);
  }
  for (const auto& key : request.Key) {
    auto it = configuration.find(key);
    if (it == configuration.end()) {
      conf->UnknownKey.push_back(key);
      log.Infof("unknown key: {}", key);
      continue;
    }
    // A known key for which SetConfigs fails is only logged; it goes into neither list of the
    // reply.
    if (auto st = SetConfigs(key, it->second); !st) {
      log.Errorf("error setting config: {}", st.error().Text());
      continue;
    }
    conf->ConfigurationKey.push_back(it->second);
    log.Info(key);
  }
  log.Infof("returning configuration for requested keys: {}", FormatList(request.Key));
  return conf;
}

pakto10::Reply<core::ChangeConfigurationConfirmation> QelvoGatewayHandler::OnChangeConfiguration(
    const core::ChangeConfigurationRequest& request) {
  auto log = logging::Log().WithField("message", "ChangeConfiguration");
  auto conf = std::make_shared<core::ChangeConfigurationConfirmation>();
  // Support and the read-only flag are judged by the default table, not by the live one, so this
  // check needs no lock.
  auto table = GetDefaultConfig();
  auto it = table.find(request.Key);
  if (it == table.end()) {
    log.Errorf("couldn't change configuration for unsupported parameter {}", request.Key);
    conf->Status = core::ConfigurationStatusNotSupported;
    return conf;
  }
  if (it->second.Readonly) {
    log.Errorf("couldn't change configuration for readonly parameter {}", request.Key);
    conf->Status = core::ConfigurationStatusRejected;
    return conf;
  }
  ConfigurationKey record = it->second;
  record.Value = request.Value;
  // The live table is written only after SetConfigs succeeds, so a rejected value leaves the
  // stored record as it was.
  if (auto st = SetConfigs(request.Key, record); !st) {
    log.Errorf("couldn't change configuration for parameter {}: {}", request.Key, st.error().Text());
    conf->Status = core::ConfigurationStatusRejected;
    return conf;
  }
  {
    std::lock_guard lk(configMu_);
    configuration[request.Key] = record;
  }
  // Asked for after any accepted key, whichever it is. The lambda keeps a bare pointer, so the
  // handler must outlive the pass.
  StartShort([this] { readStatus(*this); });
  log.Infof("changed configuration for parameter {}", request.Key);
  conf->Status = core::ConfigurationStatusAccepted;
  return conf;
}

}  // namespace gateway
