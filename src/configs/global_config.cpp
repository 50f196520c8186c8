/*
 * Builds the global settings from built-in defaults, a YAML file and the environment, and
 * publishes them for the process. One table ties each key to a member, and decoding, default file
 * and printout all walk it, with the member's type choosing the conversion. LoadGlobalConfig takes
 * in the .env file before it reads the environment, then picks the file, merges, validates and may
 * write a default file, but publishes nothing. SetupGlobalConfig does that and prints the result.
 * Published records stay in a list guarded by a mutex.
 */
#include "configs/global_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <variant>

#include <yaml-cpp/yaml.h>

#include "common/ascii.h"
#include "common/dotenv.h"
#include "common/flags.h"
#include "common/url.h"
#include "common/utf8.h"
#include "configs/config_path.h"
#include "configs/tuning.h"
#include "logging/log.h"

namespace configs {

namespace fs = std::filesystem;

namespace {

using Member = std::variant<std::string GlobalConfig::*, bool GlobalConfig::*, int64_t GlobalConfig::*,
                            std::vector<std::string> GlobalConfig::*>;

// key is the name in the YAML file and, in upper case, in the environment; name is used for the
// printout only.
struct Field {
  const char* key;
  const char* name;
  Member member;
};

// Keys must be lower-case ASCII, because keys from the file are lowered before the comparison;
// "gateway_model" is read from the environment as GATEWAY_MODEL. The order here is the order of
// the printout, and the merge uses the position as its index.
const Field kFields[] = {
    {"gateway_identifier", "GatewayId", &GlobalConfig::GatewayId},
    {"gateway_password", "GatewayPassword", &GlobalConfig::GatewayPassword},
    {"client_ipaddress", "ClientIpAddress", &GlobalConfig::ClientIpAddress},
    {"control_centre_url", "ControlCentrerURL", &GlobalConfig::ControlCentrerURL},
    {"tls_enabled", "TlsEnabled", &GlobalConfig::TlsEnabled},
    {"ca_certificate", "CaCertificate", &GlobalConfig::CaCertificate},
    {"client_certificate", "ClientCertificate", &GlobalConfig::ClientCertificate},
    {"client_certificate_key", "ClientCertificateKey", &GlobalConfig::ClientCertificateKey},
    {"gateway_model", "GatewayModel", &GlobalConfig::GatewayModel},
    {"firmware_version", "FirmwareVersion", &GlobalConfig::FirmwareVersion},
    {"debug_mode", "DebugMode", &GlobalConfig::DebugMode},
    {"disable_statusnotification", "DisableStatusNotification", &GlobalConfig::DisableStatusNotification},
    {"status_read_interval_seconds", "StatusReadIntervalSec", &GlobalConfig::StatusReadIntervalSec},
    {"sentry_organisation", "SentryOrganisation", &GlobalConfig::SentryOrganisation},
    {"storage_path", "StoragePath", &GlobalConfig::StoragePath},
    {"core_api_url", "CoreAPIURL", &GlobalConfig::CoreAPIURL},
    {"core_api_username", "CoreAPIUsername", &GlobalConfig::CoreAPIUsername},
    {"core_api_password", "CoreAPIPassword", &GlobalConfig::CoreAPIPassword},
    {"core_api_remember", "CoreAPIRemember", &GlobalConfig::CoreAPIRemember},
    {"camera_upload_interval_seconds", "CameraUploadIntervalSec", &GlobalConfig::CameraUploadIntervalSec},
    {"camera_upload_timeout_seconds", "CameraUploadTimeoutSec", &GlobalConfig::CameraUploadTimeoutSec},
    {"camera_tls_insecure", "CameraTLSInsecure", &GlobalConfig::CameraTLSInsecure},
    {"camera_request_timeout_seconds", "CameraRequestTimeoutSec", &GlobalConfig::CameraRequestTimeoutSec},
    {"camera_storage_max_mb", "CameraStorageMaxMB", &GlobalConfig::CameraStorageMaxMB},
    {"camera_lpr_wait_ms", "CameraLPRWaitMs", &GlobalConfig::CameraLPRWaitMs},
    {"camera_lpr_window_before_seconds", "CameraLPRWindowBeforeSec", &GlobalConfig::CameraLPRWindowBeforeSec},
    {"camera_lpr_window_after_seconds", "CameraLPRWindowAfterSec", &GlobalConfig::CameraLPRWindowAfterSec},
    {"camera_lpr_validation_enabled", "CameraLPRValidationEnabled", &GlobalConfig::CameraLPRValidationEnabled},
    {"camera_lpr_allowed_countries", "CameraLPRAllowedCountries", &GlobalConfig::CameraLPRAllowedCountries},
    {"camera_lpr_min_length", "CameraLPRMinLength", &GlobalConfig::CameraLPRMinLength},
    {"camera_lpr_max_length", "CameraLPRMaxLength", &GlobalConfig::CameraLPRMaxLength},
    {"weighings_max_rows", "WeighingsMaxRows", &GlobalConfig::WeighingsMaxRows},
};

// Decides what stays out of the default file and is masked in the printout. A new setting that
// holds a secret must be added here, or its value appears in both.
bool isSecret(const Field& f) {
  return std::strcmp(f.key, "gateway_password") == 0 || std::strcmp(f.key, "core_api_password") == 0;
}


// List items lose the blanks around them: "DE, NL" must give "NL", not " NL".
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    // After the last comma c is npos, and substr cuts the oversized count to the rest of the text.
    // An empty text gives one empty item, and "DE,,NL" gives three.
    out.push_back(std::string(common::TrimSpace(s.substr(start, c - start))));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// A value for one key before it is converted: a YAML node from the file or a text from the
// environment.
struct Raw {
  // Both can be set for one key; the merge then uses the text and does not look at the node.
  std::optional<YAML::Node> node;
  std::optional<std::string> text;
};

// Converts a text for whichever type the member has; environment values and YAML scalars share
// this path, so both follow the same rules. On failure the member keeps the value it had.
common::Status decodeScalar(GlobalConfig& c, const Field& f, const std::string& s) {
  return std::visit(
      [&](auto m) -> common::Status {
        using T = std::remove_cvref_t<decltype(c.*m)>;
        if constexpr (std::is_same_v<T, std::string>) {
          c.*m = s;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = common::ParseBool(s);
          if (!b) return common::Fail(common::Errorf("cannot parse '{}' as boolean: {}", f.key, b.error().Text()));
          c.*m = *b;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto n = common::ParseSettingInt(s);
          if (!n) return common::Fail(common::Errorf("cannot parse '{}' as integer: {}", f.key, n.error().Text()));
          c.*m = *n;
        } else {
          // The string list is the one type of Member left for this branch; a new type added there
          // would land here unless it gets its own.
          c.*m = splitCommas(s);
        }
        return common::Ok();
      },
      f.member);
}

common::Status decodeNode(GlobalConfig& c, const Field& f, const YAML::Node& n) {
  if (n.IsNull()) return common::Ok();  // "key:" with no value keeps the default
  // A list setting may also be one text: "DE, NL" takes this way and is split at the comma.
  if (n.IsScalar()) return decodeScalar(c, f, n.Scalar());
  if (n.IsSequence()) {
    if (auto* m = std::get_if<std::vector<std::string> GlobalConfig::*>(&f.member)) {
      // Filled aside and moved in at the end, so a bad item leaves the record unchanged.
      std::vector<std::string> v;
      for (const auto& item : n) {
        if (!item.IsScalar()) return common::Fail(common::Errorf("'{}': list items must be texts", f.key));
        v.push_back(std::string(common::TrimSpace(item.Scalar())));
      }
      c.**m = std::move(v);
      return common::Ok();
    }
  }
  // Reached by a mapping under any key, and by a list under a key that takes a single value.
  return common::Fail(common::Errorf("'{}': unexpected {}", f.key, n.IsMap() ? "mapping" : "list"));
}

// Three outcomes: ok with a document, not ok with an error text for a file that is there but
// unusable, and not ok with an empty error for a missing one. The caller goes on to the next
// candidate only in the last case.
struct ReadResult {
  YAML::Node doc;
  bool ok = false;
  std::string error;    // why it could not be read (empty when missing)
};

ReadResult readYaml(const std::string& path) {
  ReadResult r;
  std::error_code ec;
  if (!fs::exists(path, ec)) return r;
  try {
    YAML::Node doc = YAML::LoadFile(path);
    // An empty file loads as a null document and counts as read, just without settings.
    if (!doc.IsNull() && !doc.IsMap()) {
      r.error = "the top level is not a mapping of keys";
      return r;
    }
    r.doc = doc;
    r.ok = true;
  } catch (const YAML::Exception& e) {
    // LoadFile reports a file it cannot open through the same exception family as a syntax error.
    r.error = e.what();
  }
  return r;
}

// Writes the value in the form the loader reads back. A secret keeps its key with an empty text,
// and the environment can still supply it on the next load.
void writeScalar(YAML::Emitter& out, const GlobalConfig& c, const Field& f) {
  std::visit(
      [&](auto m) {
        using T = std::remove_cvref_t<decltype(c.*m)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Secrets that came from the environment stay there, not in a world-readable file.
          out << YAML::DoubleQuoted << (isSecret(f) ? std::string() : c.*m);
        } else if constexpr (std::is_same_v<T, bool>) {
          out << YAML::TrueFalseBool << YAML::LowerCase << (c.*m);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out << static_cast<long long>(c.*m);
        } else {
          out << YAML::BeginSeq;
          for (const auto& s : c.*m) out << YAML::DoubleQuoted << s;
          out << YAML::EndSeq;
        }
      },
      f.member);
}

// Writes all settings in key order to a new file. The mode is set once more after the open because
// the umask may have removed bits from it.
common::Status writeDefaultFile(const std::string& path, const GlobalConfig& c) {
  std::vector<const Field*> sorted;
  for (const auto& f : kFields) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return std::strcmp(a->key, b->key) < 0; });
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const Field* f : sorted) {
    out << YAML::Key << f->key << YAML::Value;
    writeScalar(out, c, *f);
  }
  out << YAML::EndMap;
  std::string text = std::string(out.c_str()) + "\n";

  // Never replaces a file that is there, even one that failed to parse.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // This includes EEXIST, so a file already at this path makes the call fail and stays as it is.
  if (fd < 0) return common::Fail(common::Errorf("open {}: {}", path, std::strerror(errno)));
  ::fchmod(fd, 0644);
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text, so off counts what is stored and the loop sends the
    // rest; a signal before any byte was written just repeats the call.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = common::Errorf("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      return common::Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return common::Fail(common::Errorf("close {}: {}", path, std::strerror(errno)));
  return common::Ok();
}

// Guards the list and the flag below. Adding to a std::list leaves the earlier elements in place,
// where a vector could move them and break references. The list starts with a default record, so
// back() is valid before the first load.
std::mutex instanceMu;
// Published records stay alive: readers hold plain references.
std::list<GlobalConfig> instances{GlobalConfig{}};
// Tells a record set by SetGlobalConfigInstance from the default one the list starts with.
bool loaded = false;

}  // namespace

std::vector<std::string> GlobalConfigKeys() {
  std::vector<std::string> keys;
  for (const auto& f : kFields) keys.emplace_back(f.key);
  return keys;
}

// Runs on the merged record, so values from the environment are checked too. Zero is accepted for
// both windows.
common::Status validateGlobalConfig(const GlobalConfig& c) {
  if (c.CameraLPRWindowBeforeSec < 0) {
    return common::Fail(common::Error("camera_lpr_window_before_seconds must not be negative"));
  }
  if (c.CameraLPRWindowAfterSec < 0) {
    return common::Fail(common::Error("camera_lpr_window_after_seconds must not be negative"));
  }
  return common::Ok();
}

// A missing or malformed YAML file is logged and leaves defaults and environment in force. A value
// that cannot be converted, a failed validation or a failed write of the default file returns an
// error. report may be null.
common::Result<GlobalConfig> LoadGlobalConfig(const GlobalConfigLoadOptions& opts, GlobalConfigFile* report) {
  // .env: variables already set keep their values; tuning variables are not taken from it.
  if (auto st = LoadDotenvSettings(opts.envFile); !st) {
    std::error_code ec;
    // A missing .env file is normal and gives only the general line below; the reason is printed
    // just for a file that exists.
    if (fs::exists(opts.envFile, ec)) logging::Plainf("Cannot load {}: {}", opts.envFile, st.error().Text());
    logging::Plain("Use System-Environment Configuration!");
  }

  // Which file.
  const ConfigLocation loc = GetConfigLocation();
  std::string dir;
  // Order of choice: the directory override, the system directory if it can be opened, then the
  // working directory. A checkPath error, such as missing permission, also leads to the working
  // directory.
  if (!loc.configDirOverride.empty()) {
    dir = loc.configDirOverride;
  } else if (auto ok = checkPath(opts.systemConfigDir); ok && *ok) {
    dir = opts.systemConfigDir;
  } else {
    dir = opts.workingDir;
  }
  // Stored even when the global file was named exactly, since the service list is searched in this
  // directory too.
  SetSearchDirectory(dir);
  std::vector<std::string> candidates;
  if (!loc.globalConfigFileOverride.empty()) {
    candidates.push_back(loc.globalConfigFileOverride);
  } else {
    // ".yaml" is tried before ".yml"; with both present, only the first is read.
    for (const char* ext : {".yaml", ".yml"}) {
      candidates.push_back((fs::path(dir) / (std::string(kGlobalConfigName) + ext)).string());
    }
  }

  // Read it.
  ReadResult file;
  // Starts out as "first candidate, not read", which remains the answer when no candidate exists.
  if (report) *report = GlobalConfigFile{candidates.front(), false, ""};
  for (const auto& c : candidates) {
    file = readYaml(c);
    if (report && (file.ok || !file.error.empty())) *report = GlobalConfigFile{c, file.ok, file.error};
    if (file.ok) break;
    if (!file.error.empty()) {
      logging::Plainf("Cannot parse {}: {}", c, file.error);
      // A broken file ends the search, so a ".yml" beside it does not silently take its place.
      break;
    }
  }
  if (!file.ok) logging::Plainf("No {}.yaml file found!", kGlobalConfigName);

  // Merge: environment over file over defaults, keys of the file without regard to case.
  std::vector<Raw> raws(std::size(kFields));
  if (file.ok && file.doc.IsMap()) {
    for (const auto& kv : file.doc) {
      if (!kv.first.IsScalar()) continue;
      std::string key = common::ToLowerASCII(kv.first.Scalar());
      for (size_t i = 0; i < std::size(kFields); ++i) {
        // Keys not in the table are ignored. If a key appears in two spellings, such as
        // "Debug_Mode" and "debug_mode", the later one wins.
        if (key == kFields[i].key) raws[i].node = kv.second;
      }
    }
  }
  for (size_t i = 0; i < std::size(kFields); ++i) {
    const char* v = std::getenv(common::ToUpperASCII(kFields[i].key).c_str());
    // An empty variable counts as unset, so the environment can replace a value from the file but
    // not blank it.
    if (v && *v) raws[i].text = v;
  }
  GlobalConfig cfg;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    common::Status st = common::Ok();
    // With a variable set, the file's value is not decoded at all, so an invalid entry there does
    // no harm. A key found in neither place keeps the default.
    if (raws[i].text) {
      st = decodeScalar(cfg, kFields[i], *raws[i].text);
    } else if (raws[i].node) {
      st = decodeNode(cfg, kFields[i], *raws[i].node);
    }
    // One bad value ends the load; a half-filled record is not returned.
    if (!st) return common::Fail(common::Error::Wrapped("Unable to decode into struct, " + st.error().Text(), st.error()));
  }

  // Validate.
  if (auto st = validateGlobalConfig(cfg); !st) {
    return common::Fail(common::Error::Wrapped("Invalid configuration: " + st.error().Text(), st.error()));
  }

  // Without a readable file, leave one with the effective values for the operator.
  if (!file.ok && opts.writeDefaultFile) {
    logging::Plain("Write default config file");
    common::Status st = common::Ok();
    if (!loc.globalConfigFileOverride.empty()) {
      st = common::Fail(common::Errorf("{} was named explicitly; no directory to write into",
                                       loc.globalConfigFileOverride));
    } else {
      // The name ends in ".yaml" whichever candidates were tried. If a malformed file of that name
      // is there, creating it fails and the whole load returns an error.
      st = writeDefaultFile((fs::path(dir) / (std::string(kGlobalConfigName) + ".yaml")).string(), cfg);
    }
    if (!st) {
      return common::Fail(common::Error::Wrapped("Unable to write config file, " + st.error().Text(), st.error()));
    }
  }

  return cfg;
}

// Start-up step for the process: loads with the default options, publishes, then prints the record
// that readers will get.
void SetupGlobalConfig() {
  auto cfg = LoadGlobalConfig();
  if (!cfg) logging::PlainFatal(cfg.error().Text());
  SetGlobalConfigInstance(*cfg);
  std::string line = FormatGlobalConfig(GlobalConfigInstance()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  // When stdout is a pipe or a file it is buffered, so the flush makes the line appear now and not
  // at some later output.
  std::fflush(stdout);
}

const GlobalConfig& GlobalConfigInstance() {
  // The lock covers only picking the newest record. The reference stays valid afterwards because
  // records are not removed, but it does not follow later updates.
  std::lock_guard lk(instanceMu);
  return instances.back();
}

bool GlobalConfigLoaded() {
  std::lock_guard lk(instanceMu);
  return loaded;
}

// Needs all three values filled. ToValid changes a text only where it finds a malformed byte, so a
// result equal to the input shows valid UTF-8.
bool CoreAPIUploadsEnabled(const GlobalConfig& c) {
  // The uploader refuses credentials that are not UTF-8 (they cannot go into its JSON login).
  auto valid = [](const std::string& t) { return common::utf8::ToValid(t) == t; };
  return !c.CoreAPIURL.empty() && !c.CoreAPIUsername.empty() && !c.CoreAPIPassword.empty() &&
         valid(c.CoreAPIUsername) && valid(c.CoreAPIPassword);
}

void SetGlobalConfigInstance(GlobalConfig c) {
  std::lock_guard lk(instanceMu);
  // Adds a record instead of overwriting the old one, which other threads may be reading without a
  // lock.
  instances.push_back(std::move(c));
  loaded = true;
}

// Gives one line in table order, such as "{GatewayId:gw1 GatewayPassword:REDACTED ...}", with
// lists as "[DE NL]".
std::string FormatGlobalConfig(const GlobalConfig& c) {
  std::string out = "{";
  bool first = true;
  for (const auto& f : kFields) {
    if (!first) out += ' ';
    first = false;
    out += f.name;
    out += ':';
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(c.*m)>;
          if constexpr (std::is_same_v<T, std::string>) {
            const std::string& v = c.*m;
            // An empty secret prints as empty, so a password that was not set can be told from one
            // that is hidden.
            if (isSecret(f) && !v.empty()) {
              out += common::http::kRedacted;
            } else if (std::strcmp(f.key, "control_centre_url") == 0 || std::strcmp(f.key, "core_api_url") == 0) {
              out += common::http::RedactURL(v);  // a user, password or token may ride in the URL
            } else {
              out += v;
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            out += (c.*m) ? "true" : "false";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            out += std::to_string(c.*m);
          } else {
            out += '[';
            for (size_t i = 0; i < (c.*m).size(); ++i) out += (i ? " " : "") + (c.*m)[i];
            out += ']';
          }
        },
        f.member);
  }
  return out + "}";
}

CameraTimeouts CameraTimeoutsOf(const GlobalConfig& c) {
  using std::chrono::seconds;
  const auto s = c.CameraRequestTimeoutSec;
  // Zero and negative settings mean "use the defaults" of 10 and 5 seconds.
  if (s < 1) return {seconds(10), seconds(5)};
  // The second value does not go below 2 seconds: a setting of 1 gives 1 and 2, a setting of 30
  // gives 30 and 30.
  return {seconds(s), seconds(std::max<int64_t>(s, 2))};
}

}  // namespace configs
