#pragma once
// Each subsystem's part of the tuning variables, over that subsystem's own defaults.
#include "app/check.h"
#include "configs/tuning.h"
#include "gateway/gateway.h"
#include "logging/setup.h"
#include "plates/matcher.h"
#include "upload/uploader.h"

namespace app {

gateway::GatewaySettings GatewaySettingsOf(const configs::Tuning& t);
CheckOptions CheckOptionsOf(const configs::Tuning& t);
plates::MatcherOptions MatcherOptionsOf(const configs::Tuning& t);
upload::Tuning UploadTuningOf(const configs::Tuning& t);
// Only the log directory; the rest comes from the global settings.
void ApplyTuning(logging::LoggerSettings& s, const configs::Tuning& t);

}  // namespace app
