/*
 * Builds the table of configuration entries from fixed texts, the global settings and the current
 * service list, and applies a changed entry. Only the scale-services entry leads anywhere when
 * set: its value is handed to the service configuration, and other keys are refused, including
 * those not marked read-only.
 */
#include "gateway/config_table.h"

#include <fmt/format.h>

#include "configs/global_config.h"
#include "configs/service_config.h"
#include "messages/core/profile.h"
#include "messages/firmware/firmware.h"
#include "messages/remotetrigger/remotetrigger.h"

namespace gateway {

namespace {

ConfigurationKey entry(std::string key, std::string value, bool readonly) {
  ConfigurationKey k;
  k.Key = std::move(key);
  k.Readonly = readonly;
  k.Value = std::move(value);
  return k;
}

}  // namespace

ConfigurationTable GetDefaultConfig() {
  ConfigurationTable t;
  auto add = [&t](std::string key, std::string value, bool readonly) {
    // The key is copied into both places: arguments are evaluated in no fixed order, so moving it
    // into one could leave the other with an emptied string.
    t.emplace(key, entry(key, std::move(value), readonly));
  };
  add("ConnectionTimeOut", "60", false);
  add("GetConfigurationMaxKeys", "50", true);
  add("HeartbeatInterval", "86400", false);
  add("ResetRetries", "10", false);
  add("SupportedFeatureProfiles",
      fmt::format("{},{},{}", pakto10::core::ProfileName, pakto10::firmware::ProfileName, pakto10::remotetrigger::ProfileName), true);
  add("UnlockConnectorOnEVSideDisconnect", "true", false);
  add("WebSocketPingInterval", "54", false);
  add("ClientIpAddress", configs::GlobalConfigInstance().ClientIpAddress, true);
  add(kScaleServicesKey, configs::CompressServiceConfig(configs::ServiceConfigInstance()), false);
  return t;
}

common::Status SetConfigs(const std::string& key, const ConfigurationKey& record) {
  // An entry without a value is passed on as an empty text, so UpdateServiceConfig decides what
  // that means.
  if (key == kScaleServicesKey) return configs::UpdateServiceConfig(record.Value.value_or(""));
  return common::Fail(common::Errorf("unknown configuration key: {}", key));
}

}  // namespace gateway
