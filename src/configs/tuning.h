#pragma once
// Run-time tuning and test variables: time-outs shortened for commissioning and tests, the
// program that sets the clock, the firmware target, the log directory. They come from the
// process environment only: a .env file in the working directory must not choose a program
// the service runs as root.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace configs {

bool IsTuningVariable(std::string_view name);

// Loads .env like the settings loader does (variables already set keep their values), but
// skips tuning variables, each with a line on the plain logger.
common::Status LoadDotenvSettings(const std::string& path);

// The tuning variables that are set; an unset one keeps the default of the subsystem that
// receives it.
struct Tuning {
  using Millis = std::optional<std::chrono::milliseconds>;
  using Text = std::optional<std::string>;

  Millis connectRetry;
  Millis emptyURLWarnEvery;
  Millis checkTimeout;
  Millis initialHeartbeatInterval;
  Millis initialWatchdogPeriod;
  Millis statusDelayMax;
  Millis firmwareInstallWait;
  Millis firmwareDownloadTimeout;
  Millis scaleConnectTimeout;
  Millis scaleReadTimeout;
  Millis scaleStableWithin;
  Text logDir;
  Text firmwareTarget;
  Text dateProgram;
  Millis wsRetryMinimum;
  Millis wsRetryUnit;
  Millis matcherPeriod;
  Millis uploadRetryPause;
  Millis opticsRefresh;
  Millis opticsSettlePoll;
  Millis opticsSettleMinimum;
  Millis opticsSettleTotal;
  Millis opticsRequestTimeout;
  Millis lprPollPause;
  Millis statusRequestTimeout;
  Millis statusCache;
};

// Every tuning variable of the process environment into out, checked at once. The error
// names the first bad one; the good ones are read all the same (the log directory is needed
// to report it).
common::Status ReadTuning(Tuning& out);

// Replaces out when the variable was set.
template <class D>
void Override(D& out, const Tuning::Millis& v) {
  if (v) out = *v;
}
inline void Override(std::string& out, const Tuning::Text& v) {
  if (v) out = *v;
}

// The variable as whole milliseconds when it is set and not empty; out is left alone
// otherwise. Anything but a whole number of at least `min` milliseconds is an error that
// names the variable.
common::Status TuningMillis(const char* name, std::chrono::nanoseconds& out, std::chrono::milliseconds min);
// The variable as an absolute path when it is set and not empty.
common::Status TuningPath(const char* name, std::string& out);

}  // namespace configs
