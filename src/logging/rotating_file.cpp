/*
 * Appends log lines to one live file and, when a line would take it past the size limit, renames
 * it to a stamped backup and starts afresh. Write and Rotate hold mu_ while they use the
 * descriptor and size; a thread owned by the object compresses and prunes the backups. The two
 * sides hand over through counters under millMu_: opening or rotating raises a request, and
 * millLoop answers it. The background pass reads the directory anew instead of keeping a list, so
 * parseStamp must be able to read the names that BackupName makes.
 */
#include "logging/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

namespace logging {

namespace fs = std::filesystem;

namespace {

// Reads errno, so call it before a close or unlink that could change it.
std::string errnoText(const char* op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

// "2026-12-14T17-20-00.000" back into a time; false when the text is not a stamp.
bool parseStamp(const std::string& s, bool local, common::SysTime* out) {
  int y, mo, d, h, mi, se, ms;
  char tail;
  // The final %c catches trailing text: a whole stamp converts exactly seven fields, while
  // "2026-12-14T17-20-00.00x" has the right length but converts eight.
  if (s.size() != 23 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms, &tail) != 7) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // Leaves it to mktime to find out whether daylight saving applied at that local time.
  tm.tm_isdst = -1;
  std::time_t tt = local ? std::mktime(&tm) : timegm(&tm);
  if (tt == static_cast<std::time_t>(-1)) return false;
  *out = common::SysTime(std::chrono::seconds(tt)) + std::chrono::milliseconds(ms);
  return true;
}

// Removes src only after dst has been closed without error; an earlier failure deletes the partial
// dst and keeps src. If just the last unlink fails, both files stay, and millOnce counts the pair
// as one backup.
common::Status gzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return common::Fail(errnoText("open", src));
  struct stat st{};
  ::fstat(in, &st);
  // O_TRUNC lets a new attempt replace a partial archive. The umask may strip bits from this mode,
  // hence the fchmod that follows.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    auto err = errnoText("open", dst);
    ::close(in);
    return common::Fail(err);
  }
  ::fchmod(out, st.st_mode & 0777);
  if (::fchown(out, st.st_uid, st.st_gid) != 0) {
    // only root may hand a file to another owner; keeping ours is fine
  }
  // On success gz owns the descriptor and gzclose closes it; only the null branch has to close out
  // itself.
  gzFile gz = gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return common::Fail(fmt::format("gzip {}: cannot start compression", dst));
  }
  std::vector<char> buf(64 * 1024);
  std::string err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      err = errnoText("read", src);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      err = fmt::format("gzip {}: write failed", dst);
      break;
    }
  }
  ::close(in);
  // gzclose writes out what is still buffered, so a full disk may show up only here. It stands
  // first in the condition because it must run even after an earlier error, whose text is then
  // kept.
  if (gzclose(gz) != Z_OK && err.empty()) err = fmt::format("gzip {}: close failed", dst);
  if (!err.empty()) {
    ::unlink(dst.c_str());
    return common::Fail(err);
  }
  if (::unlink(src.c_str()) != 0) return common::Fail(errnoText("remove", src));
  return common::Ok();
}

}  // namespace

// "/var/log/a.log" splits into "/var/log", "a-" and ".log"; a bare file name gets "." as its
// directory. The thread starts last because it reads these fields.
RotatingFile::RotatingFile(RotationSettings s) : s_(std::move(s)) {
  fs::path p(s_.filename);
  dir_ = p.parent_path().string();
  if (dir_.empty()) dir_ = ".";
  ext_ = p.extension().string();
  prefix_ = p.stem().string() + "-";
  millThread_ = std::thread([this] { RunTask("log rotation", [this] { millLoop(); }); });
}

// A pass under way is finished before the join returns; a request not yet begun is dropped.
RotatingFile::~RotatingFile() {
  {
    std::lock_guard lk(millMu_);
    stop_ = true;
  }
  millCv_.notify_all();
  millThread_.join();
  closeFile();
}

std::string RotatingFile::BackupName(common::SysTime t) const {
  auto c = s_.localTime ? common::ToLocal(t) : common::ToUTC(t);
  // Nanoseconds are cut to whole milliseconds, so two times within one millisecond give the same
  // name; openNew therefore steps in milliseconds.
  std::string stamp = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", c.year, c.month, c.day, c.hour,
                                  c.minute, c.second, c.nanos / 1000000);
  return (fs::path(dir_) / (prefix_ + stamp + ext_)).string();
}

void RotatingFile::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  // -1 tells Write to open the file again and makes a second closeFile do nothing.
  fd_ = -1;
}

// Returns an error text, empty on success. The lock covers the whole line, so lines from several
// threads do not mix, and an oversized line is refused before the file is touched.
std::string RotatingFile::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  auto len = static_cast<int64_t>(line.size());
  if (len > s_.maxSizeBytes) {
    return fmt::format("write length {} exceeds maximum file size {}", len, s_.maxSizeBytes);
  }
  if (fd_ < 0) {
    auto now = std::chrono::steady_clock::now();
    // With openRetry at 1000 ms, lines arriving within a second of a failed open get the stored
    // error without touching the disk.
    if (!lastOpenError_.empty() && now - lastOpenFailure_ < s_.openRetry) return lastOpenError_;
    if (auto st = openExistingOrNew(line.size()); !st) {
      lastOpenError_ = st.error().Text();
      lastOpenFailure_ = now;
      return lastOpenError_;
    }
    lastOpenError_.clear();
  } else if (size_ + len > s_.maxSizeBytes) {
    // A line that exactly fills the file stays in it: with a limit of 100 and 90 bytes used, 10
    // more fit and 11 rotate.
    if (auto st = openNew(); !st) return st.error().Text();
  }
  size_t off = 0;
  while (off < line.size()) {
    // write may take only part of the line; size_ grows by what was really written, so it stays
    // right even if a later round fails.
    ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoText("write", s_.filename);
    }
    off += static_cast<size_t>(n);
    size_ += n;
  }
  return "";
}

common::Status RotatingFile::Rotate() {
  std::lock_guard lk(mu_);
  return openNew();
}

common::Status RotatingFile::openExistingOrNew(size_t writeLen) {
  // Backups left by an earlier run get compressed and pruned even if this run never rotates.
  requestMill();
  struct stat st{};
  if (::stat(s_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return common::Fail(errnoText("stat", s_.filename));
  }
  if (st.st_size + static_cast<int64_t>(writeLen) > s_.maxSizeBytes) return openNew();
  int fd = ::open(s_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();  // e.g. not ours to append to: start afresh
  fd_ = fd;
  // Bytes from before this start count towards the limit too.
  size_ = st.st_size;
  return common::Ok();
}

// The caller holds mu_. It goes by the path and not by fd_, so Rotate also works before the first
// Write.
common::Status RotatingFile::openNew() {
  std::error_code ec;
  if (!fs::exists(dir_, ec)) {
    // rwxr--r--, created with every missing parent
    fs::path acc;
    for (const auto& part : fs::path(dir_)) {
      acc /= part;
      if (::mkdir(acc.c_str(), 0744) != 0 && errno != EEXIST) return common::Fail(errnoText("mkdir", acc.string()));
    }
  }
  mode_t mode = 0644;
  struct stat st{};
  bool hadOld = ::stat(s_.filename.c_str(), &st) == 0;
  if (hadOld) {
    mode = st.st_mode & 0777;
    // Two rotations within one millisecond must not overwrite each other's file, and a name
    // freed by pruning must not be taken again out of order.
    common::SysTime t = std::max(common::Now(), lastBackup_ + std::chrono::milliseconds(1));
    std::string backup = BackupName(t);
    // Both forms are checked since a backup may already be compressed: if only "….000.log.gz"
    // exists, the new file becomes "….001.log".
    while (fs::exists(backup, ec) || fs::exists(backup + ".gz", ec)) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    lastBackup_ = t;
    // If the rename fails, fd_ is already -1, so the next Write goes through openExistingOrNew.
    closeFile();
    if (::rename(s_.filename.c_str(), backup.c_str()) != 0) return common::Fail(errnoText("rename", s_.filename));
  }
  closeFile();
  int fd = ::open(s_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return common::Fail(errnoText("open", s_.filename));
  ::fchmod(fd, mode);
  if (hadOld && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    // only root may hand a file to another owner; keeping ours is fine
  }
  fd_ = fd;
  size_ = 0;
  if (hadOld) requestMill();
  return common::Ok();
}

// Called with mu_ held, so the lock order is mu_, then millMu_; millLoop and millOnce do not take
// mu_.
void RotatingFile::requestMill() {
  {
    std::lock_guard lk(millMu_);
    ++millRequested_;
  }
  millCv_.notify_all();
}

void RotatingFile::WaitIdle() {
  std::unique_lock lk(millMu_);
  // Only requests made up to now are awaited; later ones do not prolong the wait.
  uint64_t target = millRequested_;
  millCv_.wait(lk, [&] { return millDone_ >= target || stop_; });
}

void RotatingFile::millLoop() {
  std::unique_lock lk(millMu_);
  for (;;) {
    millCv_.wait(lk, [&] { return stop_ || millDone_ < millRequested_; });
    if (stop_) return;
    // One pass answers all requests made before it. If 5 are counted here and a sixth comes during
    // the pass, millDone_ becomes 5 and the loop runs again.
    uint64_t upTo = millRequested_;
    // Held during compression, this lock would block a writer inside requestMill.
    lk.unlock();
    millOnce();
    lk.lock();
    millDone_ = upTo;
    millCv_.notify_all();
  }
}

void RotatingFile::millOnce() {
  struct Backup {
    common::SysTime t;
    std::string path;
    bool gz;
  };
  std::vector<Backup> backups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::string name = e.path().filename().string();
    if (name.rfind(prefix_, 0) != 0) continue;
    bool gz = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
    std::string rest = gz ? name.substr(0, name.size() - 3) : name;
    // The length test keeps prefix and extension from overlapping, which would make the length
    // passed to substr below wrap around.
    if (rest.size() < prefix_.size() + ext_.size() || rest.compare(rest.size() - ext_.size(), ext_.size(), ext_) != 0) {
      continue;
    }
    common::SysTime t;
    if (!parseStamp(rest.substr(prefix_.size(), rest.size() - prefix_.size() - ext_.size()), s_.localTime, &t)) continue;
    backups.push_back(Backup{t, e.path().string(), gz});
  }
  // Newest first, so that the count limit below cuts off the oldest.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });

  std::vector<Backup> keep;
  std::vector<std::string> remove;
  if (s_.maxBackups > 0) {
    // A backup and its compressed twin count once.
    std::vector<common::SysTime> seen;
    for (const auto& b : backups) {
      // With maxBackups 2 and the files C, C.gz, B, A, seen grows 1, 1, 2, 3 and only A is
      // removed.
      if (std::find(seen.begin(), seen.end(), b.t) == seen.end()) seen.push_back(b.t);
      if (static_cast<int>(seen.size()) > s_.maxBackups) {
        remove.push_back(b.path);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (s_.maxAge.count() > 0) {
    auto cutoff = common::Now() - s_.maxAge;
    std::vector<Backup> young;
    for (const auto& b : keep) {
      // Age comes from the stamp in the name, not from the file's modification time.
      if (b.t < cutoff) {
        remove.push_back(b.path);
      } else {
        young.push_back(b);
      }
    }
    keep.swap(young);
  }
  // Deleting first saves compressing files that are about to go.
  for (const auto& p : remove) ::unlink(p.c_str());
  if (!s_.compress) return;
  for (const auto& b : keep) {
    if (b.gz) continue;
    // After a failure the plain file is normally still there, and the next pass tries it again.
    if (auto st = gzipFile(b.path, b.path + ".gz"); !st) {
      // The logger's own file: report beside the log rather than through it.
      std::string msg = fmt::format("Failed to compress log file, {}\n", st.error().Text());
      StderrOutput()->Write(msg);
    }
  }
}

}  // namespace logging
