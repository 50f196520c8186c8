// UpdateFirmware: the file is downloaded once and the central system sees the statuses of a
// complete procedure; nothing is installed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/http_client.h"
#include "gateway/gateway.h"
#include "logging/log.h"

namespace gateway {

namespace {

// Closes the descriptor on each early return; -1 marks that there is nothing left to close.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Hands the descriptor back and disarms the destructor, so that the number is not closed twice;
  // by the second time it might belong to another file.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

common::Status copyInto(const std::string& from, const std::string& target) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return common::Fail(common::Errorf("open {}: {}", from, std::strerror(errno)));
  FdCloser inGuard(in);
  // The target usually sits in a directory everybody can write to: a link planted at its
  // name must not redirect the write.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return common::Fail(common::Errorf("open {}: {}", target, std::strerror(errno)));
  FdCloser outGuard(out);
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(common::Errorf("read {}: {}", from, std::strerror(errno)));
    }
    if (n == 0) break;
    // write may take less than it was given. If 65536 bytes were read and 40000 accepted, off
    // becomes 40000 and the next call writes the remaining 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return common::Fail(common::Errorf("write {}: {}", target, std::strerror(errno)));
      }
      off += w;
    }
  }
  // Closed by hand because close can still report a failed write, which the destructor would
  // swallow.
  if (::close(outGuard.Release()) != 0) return common::Fail(common::Errorf("close {}: {}", target, std::strerror(errno)));
  return {};
}

}  // namespace

common::Status downloadFile(const std::string& target, const std::string& url, Duration timeout,
                            const common::ContextPtr& ctx) {
  // The body first lands in a private directory beside the target, so a half-finished
  // download never shows under the target's name.
  namespace fs = std::filesystem;
  fs::path dir = fs::path(target).parent_path();
  // A bare file name such as "fw.bin" has an empty parent path and means the working directory.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ".qelvo-download-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl must be a writable string and holds the
  // real directory name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return common::Fail(common::Errorf("create download directory in {}: {}", dir.string(), std::strerror(errno)));
  }
  // Declared only after the directory exists, so it removes exactly what was created, on success
  // as well as on each failure below. The error_code form keeps remove_all from throwing out of a
  // destructor.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{tmpl};

  common::http::ClientOptions opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  // The cast cuts fractions off: a limit of 500 microseconds would become 0 ms. It is raised to 1
  // ms so that a positive limit stays positive.
  if (timeout > Duration::zero() && opts.timeout.count() == 0) opts.timeout = std::chrono::milliseconds(1);
  common::http::Client client(opts);
  common::http::Request req;
  req.url = url;
  req.downloadTo = tmpl + "/body";
  auto resp = client.Do(ctx, req);
  if (!resp) return common::Fail(resp.error());
  // A transfer that worked may still have delivered an error page; without this check its body
  // would be copied to the target as firmware.
  if (!resp->Success()) {
    return common::Fail(common::Errorf("GET {:?}: unexpected HTTP status {}", common::http::RedactURL(url), resp->status));
  }
  return copyInto(req.downloadTo, target);
}

void updateFirmwareStatus(QelvoGatewayHandler& h, const firmware::FirmwareStatus& status) {
  auto conf = h.Endpoint()->FirmwareStatusNotification(status);
  if (!conf) logging::Log().Fatal(conf.error().Text());
  logging::Log().WithField("message", "FirmwareStatusNotification").Infof("firmware status updated to {}", status);
}

// Reports Downloading, Downloaded, Installing and Installed in that order. A failed download
// replaces everything after the first with DownloadFailed. The pause between the last two only
// stands in for an installation, and if WaitFor returns false, Installed is not sent.
void updateFirmware(QelvoGatewayHandler& h, const std::string& location) {
  const auto& s = h.Settings();
  updateFirmwareStatus(h, firmware::FirmwareStatusDownloading);
  if (auto st = downloadFile(s.firmwareTarget, location, s.firmwareDownloadTimeout, h.Context); !st) {
    logging::Log().WithField("message", "UpdateFirmware").Errorf("error while downloading file {}", st.error().Text());
    updateFirmwareStatus(h, firmware::FirmwareStatusDownloadFailed);
    return;
  }
  updateFirmwareStatus(h, firmware::FirmwareStatusDownloaded);
  updateFirmwareStatus(h, firmware::FirmwareStatusInstalling);
  if (!h.Context->WaitFor(s.firmwareInstallWait)) return;
  updateFirmwareStatus(h, firmware::FirmwareStatusInstalled);
}

pakto10::Reply<firmware::UpdateFirmwareConfirmation> QelvoGatewayHandler::OnUpdateFirmware(
    const firmware::UpdateFirmwareRequest& request) {
  logging::Log().WithField("message", "UpdateFirmware").Info("starting update firmware procedure");
  // Copied because request is a reference that belongs to this call, while the task runs after the
  // call has returned.
  std::string location = request.Location;
  // The first firmware status must follow the empty confirmation on the wire.
  afterReply([this, location] { updateFirmware(*this, location); });
  return std::make_shared<firmware::UpdateFirmwareConfirmation>();
}

}  // namespace gateway
