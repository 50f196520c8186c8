/*
 * Reads whole files under a size cap and replaces files through a temporary one. A write goes to a
 * new file beside the target, is synced and closed, and then takes the target's name, so readers
 * see the old content or the new. The in-place fallback has no temporary file and so skips the
 * rename steps. Failures after the temporary file exists close and remove it.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/sys_error.h"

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
    // Subtracting avoids the overflow that adding to out.size() could cause, and out never grows
    // past maxBytes. With a cap of 10 and 8 bytes held, a read of 3 exceeds the remaining 2 and
    // fails.
    if (static_cast<std::uintmax_t>(n) > maxBytes - out.size()) {
      ::close(fd);
      return Fail(Error::WithDetail(fmt::format("{}: larger than {} bytes", path, maxBytes), FileError(0)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const std::string& target, const std::string& data, const WriteOptions& o) {
  std::string path = target;
  std::error_code ec;
  // Renaming onto a link would replace the link itself, so the write moves to the file it points
  // to.
  if (fs::is_symlink(path, ec)) {
    auto real = fs::canonical(path, ec);
    if (!ec) path = real.string();
  }
  const std::string dir = fs::path(path).parent_path().string();
  const fs::path tmpDir = dir.empty() ? "." : dir;
  std::string tmpPath;
  int fd = -1;
  if (!o.tempName.empty()) {
    tmpPath = (tmpDir / o.tempName).string();
    // O_EXCL refuses a name that already exists, so a leftover file of that name is not
    // overwritten.
    fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } else {
    std::string tmpl = (tmpDir / ("." + fs::path(path).filename().string() + ".XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd = ::mkstemp(name.data());
    tmpPath = name.data();
    // mkstemp creates the file with mode 0600; fchmod sets 0644 regardless of the umask.
    if (fd >= 0 && ::fchmod(fd, 0644) != 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmpPath.c_str());
      return Fail(Errorf("chmod {}: {}", tmpPath, ErrnoText(e)));
    }
  }
  const bool viaTemp = fd >= 0;
  if (!viaTemp) {
    if (!o.inPlaceFallback) return Fail(Errorf("open {}: {}", tmpPath, ErrnoText(errno)));
    tmpPath = path;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  }
  auto fail = [&](const char* what, int e) {
    ::close(fd);
    // In the fallback tmpPath is the target itself, which must not be deleted.
    if (viaTemp) ::unlink(tmpPath.c_str());
    return Fail(Errorf("{} {}: {}", what, tmpPath, ErrnoText(e)));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // Synced before the rename, or a crash could leave the target's name on data that never reached
  // the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    if (viaTemp) ::unlink(tmpPath.c_str());
    return Fail(Errorf("close {}: {}", tmpPath, ErrnoText(e)));
  }
  if (!viaTemp) return {};
  if (o.noReplace) {
    if (::renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      int e = errno;
      bool linked = false;
      if (e == EINVAL || e == ENOSYS) {  // file systems without the flag: a hard link does the same
        // link also refuses an existing target. On success both names share one file, and removing
        // the temporary name leaves the target.
        linked = ::link(tmpPath.c_str(), path.c_str()) == 0;
        if (!linked) e = errno;
      }
      ::unlink(tmpPath.c_str());
      if (!linked) return Fail(Errorf("rename {}: {}", path, ErrnoText(e)));
    }
  } else if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpPath.c_str());
    return Fail(Errorf("rename {}: {}", path, ErrnoText(e)));
  }
  // Makes the rename itself durable. By now the new content is in place, so a failure here is not
  // reported.
  if (int dfd = ::open(tmpDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace common
