#include "configs/tuning.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/dotenv.h"
#include "common/files.h"
#include "common/flags.h"
#include "logging/log.h"

namespace configs {

bool IsTuningVariable(std::string_view name) { return name.substr(0, kTuningPrefix.size()) == kTuningPrefix; }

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
    if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), v.c_str(), 0);
  }
  return common::Ok();
}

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

common::Status TuningMillis(const char* name, std::chrono::milliseconds& out, std::chrono::milliseconds min) {
  std::chrono::nanoseconds ns = out;
  auto st = TuningMillis(name, ns, min);
  if (st) out = std::chrono::duration_cast<std::chrono::milliseconds>(ns);
  return st;
}

common::Status TuningPath(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return common::Ok();
  if (v[0] != '/') return common::Fail(common::Errorf("{}={:?}: must be an absolute path", name, v));
  out = v;
  return common::Ok();
}

}  // namespace configs
