#pragma once
// Fresh directories for files a test writes.
#include <filesystem>
#include <string>

namespace testsupport {

// A fresh directory named after prefix, on tmpfs when there is one (for database files: as
// real, but durable commits cost microseconds instead of a shared disk's fsync); empty on failure.
std::filesystem::path MakeTempDir(const std::string& prefix = "qelvo-test");

// A fresh directory under /tmp, removed with everything in it when the object goes.
struct TempDir {
  explicit TempDir(const std::string& prefix = "qelvo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
  std::string path;
};

}  // namespace testsupport
