/*
 * Builds the start-up settings of the gateway, the self-test, the plate matcher, the uploader and
 * the logger by laying tuning values over what is already there. The gateway's come in three
 * layers, defaults, settings file, then tuning, and the self-test takes its driver and optics
 * settings from that finished result.
 */
#include "app/settings.h"

namespace app {

using configs::Override;

gateway::GatewaySettings GatewaySettingsOf(const configs::GlobalConfig& c, const configs::Tuning& t) {
  gateway::GatewaySettings s;
  // Has to run before the overrides below: both write into s, so with the order reversed the file
  // could replace tuning values.
  gateway::ApplySettingsFile(s, c);
  Override(s.connectRetry, t.connectRetry);
  Override(s.emptyURLWarnEvery, t.emptyURLWarnEvery);
  Override(s.initialHeartbeatInterval, t.initialHeartbeatInterval);
  Override(s.initialWatchdogPeriod, t.initialWatchdogPeriod);
  Override(s.statusDelayMax, t.statusDelayMax);
  Override(s.firmwareInstallWait, t.firmwareInstallWait);
  Override(s.firmwareDownloadTimeout, t.firmwareDownloadTimeout);
  Override(s.firmwareTarget, t.firmwareTarget);
  Override(s.dateProgram, t.dateProgram);
  Override(s.wsTimeouts.RetryBackOffWaitMinimum, t.wsRetryMinimum);
  Override(s.wsTimeouts.RetryBackOffRandomUnit, t.wsRetryUnit);
  Override(s.scaleDrivers.connect, t.scaleConnectTimeout);
  Override(s.scaleDrivers.read, t.scaleReadTimeout);
  Override(s.scaleDrivers.stableWithin, t.scaleStableWithin);
  // The OPC UA part has its own fields, so the two scale timeouts above are written a second time
  // here.
  Override(s.scaleDrivers.opcua.connect, t.scaleConnectTimeout);
  Override(s.scaleDrivers.opcua.request, t.scaleReadTimeout);
  auto& optics = s.cameras.optics;
  Override(optics.refreshPeriod, t.opticsRefresh);
  Override(optics.settlePollInterval, t.opticsSettlePoll);
  Override(optics.settleMinimum, t.opticsSettleMinimum);
  Override(optics.settleMinimumTotal, t.opticsSettleTotal);
  Override(optics.requestTimeout, t.opticsRequestTimeout);
  Override(s.cameras.plates.pollPause, t.lprPollPause);
  return s;
}

CheckOptions CheckOptionsOf(const configs::GlobalConfig& c, const configs::Tuning& t) {
  CheckOptions o;
  Override(o.timeout, t.checkTimeout);
  // Goes through the full gateway settings so the self-test gets the same scale and optics values
  // as the service.
  const auto gw = GatewaySettingsOf(c, t);
  o.scaleDrivers = gw.scaleDrivers;
  o.optics = gw.cameras.optics;
  return o;
}

plates::MatcherOptions MatcherOptionsOf(const configs::Tuning& t) {
  plates::MatcherOptions o;
  Override(o.period, t.matcherPeriod);
  return o;
}

upload::Tuning UploadTuningOf(const configs::Tuning& t) {
  upload::Tuning u;
  Override(u.retryPause, t.uploadRetryPause);
  return u;
}

void ApplyTuning(logging::LoggerSettings& s, const configs::Tuning& t) { Override(s.preferredLogDir, t.logDir); }

}  // namespace app
