#pragma once
// Each subsystem's settings, built once at start: its part of the settings file, then its
// part of the tuning variables, over that subsystem's own defaults.
#include "app/check.h"
#include "configs/global_config.h"
#include "configs/tuning.h"
#include "gateway/gateway.h"
#include "logging/setup.h"
#include "plates/matcher.h"
#include "upload/uploader.h"

namespace app {

gateway::GatewaySettings GatewaySettingsOf(const configs::GlobalConfig& c, const configs::Tuning& t);
CheckOptions CheckOptionsOf(const configs::GlobalConfig& c, const configs::Tuning& t);
plates::MatcherOptions MatcherOptionsOf(const configs::Tuning& t);
upload::Tuning UploadTuningOf(const configs::Tuning& t);
// Only the log directory; the rest comes from the global settings.
void ApplyTuning(logging::LoggerSettings& s, const configs::Tuning& t);

}  // namespace app
