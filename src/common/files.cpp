#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace common {

namespace fs = std::filesystem;

Result<std::string> ReadFile(const std::string& path, std::uintmax_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return Fail(Error::WithDetail(fmt::format("open {}: {}", path, std::strerror(e)), FileError(e)));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::WithDetail(fmt::format("read {}: {}", path, std::strerror(e)), FileError(e)));
    }
    if (n == 0) break;
    if (static_cast<std::uintmax_t>(n) > maxBytes - out.size()) {
      ::close(fd);
      return Fail(Error::WithDetail(fmt::format("{}: larger than {} bytes", path, maxBytes), FileError(0)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileReplacing(const std::string& target, const std::string& data) {
  std::string path = target;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto real = fs::canonical(path, ec);
    if (!ec) path = real.string();
  }
  std::string dir = fs::path(path).parent_path().string();
  const fs::path tmpDir = dir.empty() ? "." : dir;
  std::string tmpl = (tmpDir / ("." + fs::path(path).filename().string() + ".XXXXXX")).string();
  std::vector<char> tmpName(tmpl.begin(), tmpl.end());
  tmpName.push_back('\0');
  int fd = ::mkstemp(tmpName.data());
  bool viaTemp = fd >= 0;
  if (!viaTemp) {
    // directory not writable: write the file in place
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Errorf("open {}: {}", target, std::strerror(errno)));
  }
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    if (viaTemp) ::unlink(tmpName.data());
    return Fail(Errorf("{} {}: {}", what, target, std::strerror(e)));
  };
  if (viaTemp && ::fchmod(fd, 0644) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    if (viaTemp) ::unlink(tmpName.data());
    return Fail(Errorf("close {}: {}", target, std::strerror(e)));
  }
  if (viaTemp && ::rename(tmpName.data(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpName.data());
    return Fail(Errorf("rename {}: {}", target, std::strerror(e)));
  }
  return {};
}

}  // namespace common
