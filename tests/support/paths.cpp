/*
 * Locates the build and source trees and programs on PATH. The environment is read at each call,
 * and an empty tree variable counts as unset.
 */
#include "support/paths.h"

#include <cstdlib>
#include <filesystem>

namespace testsupport {

std::string BuildDir() {
  const char* b = std::getenv("QELVO_BUILD_DIR");
  return b && *b ? b : QELVO_TEST_BUILD_DIR;
}

std::string SourceDir() {
  const char* s = std::getenv("QELVO_SOURCE_DIR");
  if (s && *s) return s;
  return QELVO_TEST_SOURCE_DIR;
}

// StartChild recognises programs of the build by the BuildDir prefix, so take their paths from
// here.
std::string BinaryPath(const std::string& name) { return BuildDir() + "/bin/" + name; }

std::string OpcuaSimDir() { return SourceDir() + "/tools/opcua-sim"; }

}  // namespace testsupport

#include <unistd.h>

#include <sstream>

namespace testsupport {

std::string OnPath(const std::string& name) {
  const char* p = std::getenv("PATH");
  std::stringstream ss(p ? p : "/usr/bin:/bin");
  // Directories are tried in order and the first match wins; an empty entry means the current
  // directory.
  for (std::string dir; std::getline(ss, dir, ':');) {
    auto cand = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(cand.c_str(), X_OK) == 0) return cand.string();
  }
  return "";
}

}  // namespace testsupport
