#include "app/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// What the subsystems receive from one reading of the environment.
struct Parts {
  gateway::GatewaySettings gateway;
  app::CheckOptions check;
  plates::MatcherOptions matcher;
  upload::Tuning upload;
  logging::LoggerSettings logger;
};

struct Route {
  const char* name;
  std::function<nanoseconds(const Parts&)> field;
};

const std::vector<Route>& millisRoutes() {
  static const std::vector<Route> routes = {
      {"QELVO_CONNECT_RETRY_MS", [](const Parts& p) { return p.gateway.connectRetry; }},
      {"QELVO_EMPTY_URL_WARN_MS", [](const Parts& p) { return p.gateway.emptyURLWarnEvery; }},
      {"QELVO_CHECK_TIMEOUT_MS", [](const Parts& p) { return nanoseconds(p.check.timeout); }},
      {"QELVO_HEARTBEAT_INITIAL_MS", [](const Parts& p) { return p.gateway.initialHeartbeatInterval; }},
      {"QELVO_WATCHDOG_INITIAL_MS", [](const Parts& p) { return p.gateway.initialWatchdogPeriod; }},
      {"QELVO_STATUS_DELAY_MAX_MS", [](const Parts& p) { return p.gateway.statusDelayMax; }},
      {"QELVO_FIRMWARE_INSTALL_WAIT_MS", [](const Parts& p) { return p.gateway.firmwareInstallWait; }},
      {"QELVO_FIRMWARE_DOWNLOAD_TIMEOUT_MS", [](const Parts& p) { return p.gateway.firmwareDownloadTimeout; }},
      {"QELVO_SCALE_CONNECT_TIMEOUT_MS", [](const Parts& p) { return p.gateway.scaleDrivers.connect; }},
      {"QELVO_SCALE_CONNECT_TIMEOUT_MS", [](const Parts& p) { return p.check.scaleDrivers.connect; }},
      {"QELVO_SCALE_READ_TIMEOUT_MS", [](const Parts& p) { return p.gateway.scaleDrivers.read; }},
      {"QELVO_SCALE_READ_TIMEOUT_MS", [](const Parts& p) { return p.check.scaleDrivers.read; }},
      {"QELVO_SCALE_CONNECT_TIMEOUT_MS", [](const Parts& p) { return nanoseconds(p.gateway.scaleDrivers.opcua.connect); }},
      {"QELVO_SCALE_READ_TIMEOUT_MS", [](const Parts& p) { return nanoseconds(p.gateway.scaleDrivers.opcua.request); }},
      {"QELVO_SCALE_STABLE_WITHIN_MS", [](const Parts& p) { return p.gateway.scaleDrivers.stableWithin; }},
      {"QELVO_WS_RETRY_MIN_MS", [](const Parts& p) { return p.gateway.wsTimeouts.RetryBackOffWaitMinimum; }},
      {"QELVO_WS_RETRY_UNIT_MS", [](const Parts& p) { return p.gateway.wsTimeouts.RetryBackOffRandomUnit; }},
      {"QELVO_MATCHER_PERIOD_MS", [](const Parts& p) { return p.matcher.period; }},
      {"QELVO_UPLOAD_RETRY_PAUSE_MS", [](const Parts& p) { return p.upload.retryPause; }},
      {"QELVO_OPTICS_REFRESH_MS", [](const Parts& p) { return nanoseconds(p.gateway.cameras.optics.refreshPeriod); }},
      {"QELVO_OPTICS_SETTLE_POLL_MS",
       [](const Parts& p) { return nanoseconds(p.gateway.cameras.optics.settlePollInterval); }},
      {"QELVO_OPTICS_SETTLE_MIN_MS", [](const Parts& p) { return nanoseconds(p.gateway.cameras.optics.settleMinimum); }},
      {"QELVO_OPTICS_SETTLE_TOTAL_MS",
       [](const Parts& p) { return nanoseconds(p.gateway.cameras.optics.settleMinimumTotal); }},
      {"QELVO_OPTICS_REQUEST_TIMEOUT_MS",
       [](const Parts& p) { return nanoseconds(p.gateway.cameras.optics.requestTimeout); }},
      {"QELVO_OPTICS_REQUEST_TIMEOUT_MS", [](const Parts& p) { return nanoseconds(p.check.optics.requestTimeout); }},
      {"QELVO_LPR_POLL_PAUSE_MS", [](const Parts& p) { return nanoseconds(p.gateway.cameras.plates.pollPause); }},
  };
  return routes;
}

const char* const kTextVariables[] = {"QELVO_LOG_DIR", "QELVO_FIRMWARE_TARGET", "QELVO_DATE_PROGRAM"};

class TuningTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const auto& r : millisRoutes()) ::unsetenv(r.name);
    for (const char* n : kTextVariables) ::unsetenv(n);
  }
  static Parts read(common::Status* st = nullptr) {
    configs::Tuning t;
    auto got = configs::ReadTuning(t);
    if (st) *st = got;
    EXPECT_TRUE(st || got) << got.error().Text();
    Parts p{app::GatewaySettingsOf({}, t), app::CheckOptionsOf({}, t), app::MatcherOptionsOf(t), app::UploadTuningOf(t), {}};
    app::ApplyTuning(p.logger, t);
    return p;
  }
};

// Each variable set alone, to a value no default has, arrives where it belongs and nowhere
// else changes.
TEST_F(TuningTest, EachVariableReachesItsField) {
  const Parts defaults = read();
  for (const auto& r : millisRoutes()) {
    SCOPED_TRACE(r.name);
    ::setenv(r.name, "4321", 1);
    const Parts p = read();
    EXPECT_EQ(r.field(p), 4321ms);
    for (const auto& other : millisRoutes()) {
      if (std::string(other.name) != r.name) EXPECT_EQ(other.field(p), other.field(defaults)) << other.name;
    }
    ::unsetenv(r.name);
  }
  ::setenv("QELVO_LOG_DIR", "logs/here", 1);  // any text: the logger falls back when it is unusable
  ::setenv("QELVO_FIRMWARE_TARGET", "/srv/fw.bin", 1);
  ::setenv("QELVO_DATE_PROGRAM", "/bin/true", 1);
  const Parts p = read();
  EXPECT_EQ(p.logger.preferredLogDir, "logs/here");
  EXPECT_EQ(p.gateway.firmwareTarget, "/srv/fw.bin");
  EXPECT_EQ(p.gateway.dateProgram, "/bin/true");
  EXPECT_EQ(defaults.logger.preferredLogDir, logging::kPreferredLogDir);
  EXPECT_EQ(defaults.gateway.dateProgram, "date");
  // Unset, the OPC UA drivers keep their own limits, not the terminals' 5 s.
  EXPECT_EQ(defaults.gateway.scaleDrivers.opcua.connect, 10s);
  EXPECT_EQ(defaults.gateway.scaleDrivers.opcua.request, 10s);
}

// A bad value is named in the error; the good ones are read all the same, so the log
// directory is there to report it.
TEST_F(TuningTest, BadValueIsNamedAndTheRestIsRead) {
  struct Case {
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"QELVO_WS_RETRY_UNIT_MS", "0", "QELVO_WS_RETRY_UNIT_MS=0: must be at least 1 ms"},
      {"QELVO_LPR_POLL_PAUSE_MS", "9", "QELVO_LPR_POLL_PAUSE_MS=9: must be at least 10 ms"},
      {"QELVO_OPTICS_SETTLE_MIN_MS", "-1", "QELVO_OPTICS_SETTLE_MIN_MS=-1: must be at least 0 ms"},
      {"QELVO_FIRMWARE_TARGET", "out.bin", "QELVO_FIRMWARE_TARGET=\"out.bin\": must be an absolute path"},
  };
  ::setenv("QELVO_LOG_DIR", "/tmp/tuning-logs", 1);
  ::setenv("QELVO_MATCHER_PERIOD_MS", "20", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(c.name, c.value, 1);
    common::Status st;
    const Parts p = read(&st);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_EQ(p.logger.preferredLogDir, "/tmp/tuning-logs");
    EXPECT_EQ(p.matcher.period, 20ms);
    ::unsetenv(c.name);
  }
  // The minimum itself is allowed.
  ::setenv("QELVO_OPTICS_SETTLE_MIN_MS", "0", 1);
  EXPECT_EQ(read().gateway.cameras.optics.settleMinimum, 0ms);
}

}  // namespace
