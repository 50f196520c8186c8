/*
 * Holds the configuration path overrides and the search directory as process-wide state behind one
 * mutex. SetConfigPath sorts a given path into a directory override or an exact file override, and
 * later calls add to earlier ones until ResetConfigLocation clears them.
 */
#include "configs/config_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/ascii.h"

namespace configs {

namespace {
std::mutex mu;
ConfigLocation location;
std::string searchDir = "./";

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
std::string parentDir(const std::string& path) {
  auto p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? "." : p;
}
}  // namespace

void SetConfigPath(const std::string& path) {
  if (common::IsBlank(path)) return;
  std::lock_guard lk(mu);
  // With an error code, a path that does not exist reads as "not a directory" instead of throwing.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    location.configDirOverride = path;
    return;
  }
  // Any other path stands for its directory: "cfg/app.conf" selects "cfg", and a bare "app.conf"
  // selects ".".
  if (!endsWith(path, ".yaml") && !endsWith(path, ".yml")) {
    location.configDirOverride = parentDir(path);
    return;
  }
  std::string last = std::filesystem::path(path).filename().string();
  bool set = false;
  // Only the start of the name counts, so "pakto-scale-config-test.yaml" matches too. A YAML file
  // with neither prefix falls through to its directory.
  if (last.rfind("pakto-scale-config", 0) == 0) {
    location.globalConfigFileOverride = path;
    set = true;
  }
  if (last.rfind("scale-config", 0) == 0) {
    location.serviceConfigFileOverride = path;
    set = true;
  }
  if (set) return;
  location.configDirOverride = parentDir(path);
}

const ConfigLocation& GetConfigLocation() {
  std::lock_guard lk(mu);
  return location;
}

void ResetConfigLocation() {
  std::lock_guard lk(mu);
  location = ConfigLocation{};
  searchDir = "./";
}

std::string SearchDirectory() {
  std::lock_guard lk(mu);
  return searchDir;
}

void SetSearchDirectory(const std::string& dir) {
  std::lock_guard lk(mu);
  searchDir = dir;
}

common::Result<bool> checkPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return common::Fail(common::Errorf("stat {}: {}", path, std::strerror(errno)));
  }
  // stat succeeds without read permission, so only opening shows whether the path is readable.
  // This works for directories as well.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::Errorf("open {}: {}", path, std::strerror(errno)));
  ::close(fd);
  return true;
}

}  // namespace configs
