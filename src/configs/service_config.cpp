// The process-wide service list: loading, lookups, rewriting, replacement, all under one lock.
#include "configs/service_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/console.h"
#include "common/files.h"
#include "configs/config_path.h"
#include "configs/service_internal.h"
#include "logging/log.h"

namespace configs {

namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceFileName = "scale-config";
constexpr const char* kGlobalFileName = "pakto-scale-config";

// Lookups take it shared; every change of the list takes it exclusively for the whole change.
std::shared_mutex& listMutex() {
  static std::shared_mutex mu;
  return mu;
}
// Call this only with listMutex held: shared to read, exclusive to change. The reference must not
// be used after the lock is released.
ServiceConfig& instance() {
  static ServiceConfig cfg;
  return cfg;
}

std::string joinDir(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return (fs::path(dir) / name).string();
}

// The directory the global settings were searched in; the service file shares it.
std::string searchDirectory(const ConfigLocation& loc) {
  if (!loc.configDirOverride.empty()) return loc.configDirOverride;
  return SearchDirectory();
}

// Reads the first candidate that exists; the file is "not found" when that one does not parse.
common::Result<YAML::Node> readFirst(const std::vector<std::string>& candidates) {
  // Existence decides, not readability: a broken scale-config.yaml ends the search with its error,
  // and a valid scale-config.yml beside it is not tried. The error_code overload keeps a failing
  // check from throwing; such a path counts as absent.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::exists(c, ec)) continue;
    return detail::ReadYamlFile(c);
  }
  return common::Fail("no file");
}

// What the settings reader last held: the global file, whose `services` key then counts.
YAML::Node globalFileContent(const ConfigLocation& loc) {
  std::vector<std::string> candidates;
  if (!loc.globalConfigFileOverride.empty()) {
    candidates.push_back(loc.globalConfigFileOverride);
  } else {
    std::string dir = searchDirectory(loc);
    candidates = {joinDir(dir, std::string(kGlobalFileName) + ".yaml"), joinDir(dir, std::string(kGlobalFileName) + ".yml")};
  }
  auto root = readFirst(candidates);
  // No file or a broken one gives an empty node, so the caller can pass the result straight to the
  // decoder.
  return root ? *root : YAML::Node();
}

// WriteServiceConfig with the exclusive lock held.
common::Status writeLocked(const ServiceMap& service) {
  // Must not lock by itself: std::shared_mutex is not recursive, and UpdateServiceConfig calls
  // this in a loop under one lock. The list in memory changes before the file is written, so a
  // failed write returns an error but leaves the change in memory.
  auto choice = ChooseServiceFile();
  if (!readFirst(choice.candidates)) logging::Plainf("No {}.yaml file found!", kServiceFileName);

  ServiceMap m = structToMap(service);
  // Identifiers are compared as JSON values, so the number 7 and the text "7" are two services. A
  // missing identifier becomes null and equals another missing one.
  const nlohmann::json id = m.is_object() && m.contains("identifier") ? m["identifier"] : nlohmann::json();
  auto& list = instance().Services;
  bool replaced = false;
  for (auto& existing : list) {
    const nlohmann::json other =
        existing.is_object() && existing.contains("identifier") ? existing["identifier"] : nlohmann::json();
    if (other == id) {
      existing = m;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(m);

  // The whole list is written, not just the changed service, so the file also takes over the other
  // entries held in memory.
  auto yaml = detail::ServicesToYaml(instance());
  if (!yaml) return common::Fail(common::Error::Wrap("error marshaling config to YAML", yaml.error()));
  if (auto st = common::WriteFileAtomic(choice.writeTarget, *yaml, {.inPlaceFallback = true}); !st)
    return common::Fail(common::Error::Wrap("error writing config file", st.error()));
  return {};
}

}  // namespace

ServiceFileChoice ChooseServiceFile() {
  ConfigLocation loc = GetConfigLocation();
  ServiceFileChoice c;
  if (!loc.serviceConfigFileOverride.empty()) {
    c.candidates = {loc.serviceConfigFileOverride};
    c.writeTarget = loc.serviceConfigFileOverride;
    return c;
  }
  std::string dir = searchDirectory(loc);
  std::string base = kServiceFileName;
  // With an override directory /tmp/t this reads /tmp/t/scale-config.yaml, then
  // /tmp/t/scale-config.yml, and writes the .yaml name. As that name is tried first, a rewritten
  // list wins over an old .yml there.
  c.candidates = {joinDir(dir, base + ".yaml"), joinDir(dir, base + ".yml")};
  // written next to the working directory even when it was read from the system directory
  c.writeTarget = loc.configDirOverride.empty() ? base + ".yaml" : joinDir(loc.configDirOverride, base + ".yaml");
  return c;
}

void SetupServiceConfig() {
  auto choice = ChooseServiceFile();
  auto root = readFirst(choice.candidates);
  YAML::Node content;
  if (root) {
    content = *root;
  } else {
    logging::Plainf("No {}.yaml file found!", kServiceFileName);
    content = globalFileContent(GetConfigLocation());
  }
  // Reading and decoding happen before the lock is taken, so lookups wait only for the swap.
  // PlainFatalf ends the process, which is why *cfg can be used below without another check.
  auto cfg = detail::DecodeServicesKey(content);
  if (!cfg) logging::PlainFatalf("Unable to decode into struct, {}", cfg.error().Text());
  std::unique_lock lk(listMutex());
  instance() = std::move(*cfg);
}

ServiceConfig ServiceConfigInstance() {
  std::shared_lock lk(listMutex());
  return instance();
}

void SetServiceConfigInstance(ServiceConfig config) {
  std::unique_lock lk(listMutex());
  instance() = std::move(config);
}

common::Result<ServiceRecord> GetServiceByIdentifier(const std::string& id) {
  ServiceMap found;
  bool ok = false;
  {
    // The map is copied so that decoding and printing run after the lock is released. With
    // duplicate identifiers the first in the list wins; a numeric identifier is not matched.
    std::shared_lock lk(listMutex());
    for (const auto& m : instance().Services) {
      if (!m.is_object()) continue;
      auto it = m.find("identifier");
      if (it == m.end() || !it->is_string() || it->get_ref<const std::string&>() != id) continue;
      found = m;
      ok = true;
      break;
    }
  }
  if (!ok) return common::Fail(common::Errorf("service with ID {} not found", id));
  auto rec = DecodeService(found);
  if (!rec) return rec;
  common::PrintLine(fmt::format("DEBUG: Decoded service: {} (Type: {})\n", FormatServiceRecord(*rec), TypeNameOf(*rec)));
  return rec;
}

std::vector<std::string> ListServiceIdentifiers() {
  std::vector<std::string> ids;
  std::shared_lock lk(listMutex());
  for (const auto& m : instance().Services) {
    if (!m.is_object()) continue;
    auto it = m.find("identifier");
    if (it == m.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    ids.push_back(it->get<std::string>());
  }
  return ids;
}

common::Status WriteServiceConfig(const ServiceMap& service) {
  std::unique_lock lk(listMutex());
  return writeLocked(service);
}

common::Status WriteServiceConfig(const ServiceRecord& service) {
  std::unique_lock lk(listMutex());
  return writeLocked(structToMap(service));
}

common::Status UpdateServiceConfig(const std::string& compressed) {
  // Unpacking comes first: a text that cannot be unpacked returns here with the current list
  // untouched.
  auto cfg = UnCompressServiceConfig(compressed);
  if (!cfg) return common::Fail(cfg.error());
  // One exclusive lock covers clearing and refilling, so no lookup sees a half-filled list. Each
  // writeLocked call adds one service and rewrites the file: three services with different
  // identifiers are written as one, then two, then all three. A repeated identifier replaces the
  // earlier entry.
  std::unique_lock lk(listMutex());
  instance().Services.clear();
  std::optional<common::Error> lastErr;
  for (const auto& s : cfg->Services) {
    if (auto st = writeLocked(s); !st) lastErr = st.error();
  }
  // the list in memory is replaced either way; a file that could not be written must not go unnoticed
  if (lastErr) logging::Log().Errorf("Service list replaced in memory only: {}", lastErr->Text());
  return {};
}

}  // namespace configs
