#pragma once
// The gateway's configuration table as the central system sees it, and the application of a
// changed value. Only `scale-services` carries real configuration.
#include <map>
#include <string>

#include "common/error.h"
#include "messages/core/records.h"

namespace gateway {

using ConfigurationKey = pakto10::core::ConfigurationKey;
using ConfigurationTable = std::map<std::string, ConfigurationKey>;

inline constexpr const char* kScaleServicesKey = "scale-services";

// The nine entries, built from the settings and the service list as they are now.
ConfigurationTable GetDefaultConfig();

// Applies one entry: `scale-services` replaces the service list (and rewrites its file);
// every other key fails with "unknown configuration key: <key>".
common::Status SetConfigs(const std::string& key, const ConfigurationKey& record);

}  // namespace gateway
