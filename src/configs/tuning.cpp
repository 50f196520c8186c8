/*
 * Handles settings that come through the process environment. LoadDotenvSettings copies pairs from
 * a file into that environment, and ReadTuning turns the prefixed variables into fields of a
 * Tuning. Two tables tie each variable name to its field and its rule, and ReadTuning walks them
 * using TuningMillis and TuningPath for the checks. The loader skips prefixed names, so a dotenv
 * file cannot change what ReadTuning sees, whichever of the two runs first.
 */
#include "configs/tuning.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/dotenv.h"
#include "common/files.h"
#include "common/flags.h"
#include "logging/log.h"

namespace configs {

namespace {

constexpr std::string_view kTuningPrefix = "QELVO_";

using std::chrono::milliseconds;

// One table row. The member pointer lets a single loop fill different fields, so a new variable
// needs just a row here and a field in Tuning. The minimum itself is an allowed value.
struct MillisVariable {
  const char* name;
  milliseconds minimum;
  Tuning::Millis Tuning::*field;
};

enum class TextKind { AnyText, AbsolutePath };

struct TextVariable {
  const char* name;
  TextKind kind;
  Tuning::Text Tuning::*field;
};

// Every tuning variable with its least value; the defaults stay with the subsystems.
constexpr MillisVariable kMillisVariables[] = {
    {"QELVO_CONNECT_RETRY_MS", milliseconds(10), &Tuning::connectRetry},
    {"QELVO_EMPTY_URL_WARN_MS", milliseconds(10), &Tuning::emptyURLWarnEvery},
    {"QELVO_CHECK_TIMEOUT_MS", milliseconds(10), &Tuning::checkTimeout},
    {"QELVO_HEARTBEAT_INITIAL_MS", milliseconds(10), &Tuning::initialHeartbeatInterval},
    {"QELVO_WATCHDOG_INITIAL_MS", milliseconds(10), &Tuning::initialWatchdogPeriod},
    {"QELVO_STATUS_DELAY_MAX_MS", milliseconds(1), &Tuning::statusDelayMax},
    {"QELVO_FIRMWARE_INSTALL_WAIT_MS", milliseconds(1), &Tuning::firmwareInstallWait},
    {"QELVO_FIRMWARE_DOWNLOAD_TIMEOUT_MS", milliseconds(10), &Tuning::firmwareDownloadTimeout},
    {"QELVO_SCALE_CONNECT_TIMEOUT_MS", milliseconds(10), &Tuning::scaleConnectTimeout},
    {"QELVO_SCALE_READ_TIMEOUT_MS", milliseconds(10), &Tuning::scaleReadTimeout},
    {"QELVO_SCALE_STABLE_WITHIN_MS", milliseconds(10), &Tuning::scaleStableWithin},
    {"QELVO_WS_RETRY_MIN_MS", milliseconds(10), &Tuning::wsRetryMinimum},
    {"QELVO_WS_RETRY_UNIT_MS", milliseconds(1), &Tuning::wsRetryUnit},
    {"QELVO_MATCHER_PERIOD_MS", milliseconds(10), &Tuning::matcherPeriod},
    {"QELVO_UPLOAD_RETRY_PAUSE_MS", milliseconds(1), &Tuning::uploadRetryPause},
    {"QELVO_OPTICS_REFRESH_MS", milliseconds(10), &Tuning::opticsRefresh},
    {"QELVO_OPTICS_SETTLE_POLL_MS", milliseconds(1), &Tuning::opticsSettlePoll},
    {"QELVO_OPTICS_SETTLE_MIN_MS", milliseconds(0), &Tuning::opticsSettleMinimum},
    {"QELVO_OPTICS_SETTLE_TOTAL_MS", milliseconds(0), &Tuning::opticsSettleTotal},
    {"QELVO_OPTICS_REQUEST_TIMEOUT_MS", milliseconds(1), &Tuning::opticsRequestTimeout},
    {"QELVO_LPR_POLL_PAUSE_MS", milliseconds(10), &Tuning::lprPollPause},
    {"QELVO_STATUS_REQUEST_TIMEOUT_MS", milliseconds(10), &Tuning::statusRequestTimeout},
    {"QELVO_STATUS_CACHE_MS", milliseconds(0), &Tuning::statusCache},
};

constexpr TextVariable kTextVariables[] = {
    // Any directory text: the logger falls back to ./log/ when it is unusable.
    {"QELVO_LOG_DIR", TextKind::AnyText, &Tuning::logDir},
    {"QELVO_FIRMWARE_TARGET", TextKind::AbsolutePath, &Tuning::firmwareTarget},
    {"QELVO_DATE_PROGRAM", TextKind::AbsolutePath, &Tuning::dateProgram},
};

}  // namespace

// substr shortens its count to the length of the name, so names shorter than the prefix are
// compared without throwing. Case matters.
bool IsTuningVariable(std::string_view name) { return name.substr(0, kTuningPrefix.size()) == kTuningPrefix; }

// Values already in the environment take precedence over the file. An unreadable or malformed file
// is an error, and then nothing has been set.
common::Status LoadDotenvSettings(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) return common::Fail(text.error());
  auto pairs = common::ParseDotenv(*text);
  if (!pairs) return common::Fail(common::Error::Wrap(path, pairs.error()));
  for (const auto& [k, v] : *pairs) {
    if (IsTuningVariable(k)) {
      logging::Plainf("Ignoring {} in {}: tuning variables are taken from the environment only", k, path);
      continue;
    }
    // A variable that is set but empty also counts as present and is kept. setenv changes the
    // environment of the whole process, so call this before other threads read it.
    if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), v.c_str(), 0);
  }
  return common::Ok();
}

// Writes out only for a valid value. An unset or empty variable also returns success, so a caller
// who must tell the cases apart has to preset out.
common::Status TuningMillis(const char* name, std::chrono::nanoseconds& out, std::chrono::milliseconds min) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return common::Ok();
  auto ms = common::ParseInt(v);
  if (!ms) return common::Fail(common::Errorf("{}={:?}: not a whole number of milliseconds", name, v));
  if (*ms < min.count()) return common::Fail(common::Errorf("{}={}: must be at least {} ms", name, *ms, min.count()));
  // Beyond a year is no tuning value but a typo; it would also overflow the nanoseconds.
  if (*ms > 366LL * 24 * 3600 * 1000) return common::Fail(common::Errorf("{}={}: too large", name, *ms));
  out = std::chrono::milliseconds(*ms);
  return common::Ok();
}


// Only the leading slash is checked, not whether the path exists. As in TuningMillis, unset or
// empty leaves out unchanged.
common::Status TuningPath(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return common::Ok();
  if (v[0] != '/') return common::Fail(common::Errorf("{}={:?}: must be an absolute path", name, v));
  out = v;
  return common::Ok();
}

// Goes on after a bad variable, so the remaining valid ones are still applied, and returns the
// first error. Fields without a valid value keep what the caller put there.
common::Status ReadTuning(Tuning& out) {
  common::Status first;
  auto keep = [&](common::Status st) {
    const bool ok = bool(st);
    if (first && !ok) first = std::move(st);
    return ok;
  };
  for (const auto& v : kMillisVariables) {
    // -1 marks "not set", since TuningMillis succeeds in that case too. Zero cannot serve as the
    // mark because some variables allow it, and no minimum is negative.
    std::chrono::nanoseconds ns{-1};
    if (keep(TuningMillis(v.name, ns, v.minimum)) && ns.count() >= 0) {
      out.*v.field = std::chrono::duration_cast<std::chrono::milliseconds>(ns);
    }
  }
  for (const auto& v : kTextVariables) {
    std::string text;
    if (v.kind == TextKind::AbsolutePath) {
      if (!keep(TuningPath(v.name, text))) continue;
    } else if (const char* raw = std::getenv(v.name)) {
      text = raw;
    }
    // Empty text stands for an unset variable, so the field is left alone.
    if (!text.empty()) out.*v.field = std::move(text);
  }
  return first;
}

}  // namespace configs
