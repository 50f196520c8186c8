/*
 * Creates uniquely named directories with mkdtemp, one kind left for the caller to remove, the
 * other tied to an object's lifetime; failure shows as an empty path.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <system_error>

namespace testsupport {

std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec, file system errors do not throw out of the destructor.
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

}  // namespace testsupport
