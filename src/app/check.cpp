/*
 * Tests a gateway's configuration and the peers it names, once, and prints the outcome as a table.
 * RunCheck loads the settings and hands over to RunChecks, which turns them into a list of jobs;
 * runAll spreads these over threads and returns the rows in job order. A check reports failure in
 * the detail of its row and sets ok only at the end of its success path. The jobs borrow the
 * configuration held in RunChecks, so they must be finished before it returns. Details and
 * addresses then pass through oneLine and scrub before FormatCheckTable lays them out.
 */
#include "app/check.h"
#include "app/settings.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cameras/camera.h"
#include "cameras/digest.h"
#include "cameras/optics.h"
#include "cameras/plate_polling.h"
#include "common/ascii.h"
#include "common/dial.h"
#include "common/flags.h"
#include "common/http_client.h"
#include "configs/cli_options.h"
#include "configs/config_path.h"
#include "configs/global_config.h"
#include "configs/service_config.h"
#include "configs/tuning.h"
#include "scales/registry.h"
#include "scales/service.h"
#include "upload/uploader.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A peer's text (an OPC UA string, an error from a peer) shown in one table cell.
constexpr size_t kMaxDetail = 200;

std::string oneLine(std::string s) {
  // Control characters would break the table's lines and columns. Bytes from 0x80 up are kept, so
  // UTF-8 text comes through.
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  // "Code: 42, \nMessage: ..." of the drivers reads as "Code: 42, Message: ...".
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  // Measured after the runs of spaces are gone, so they do not use up the limit. With the dots the
  // result has at most 203 bytes.
  if (out.size() > kMaxDetail) out = out.substr(0, kMaxDetail) + "...";
  return out;
}

// A driver error with its underlying cause, which is what tells a technician the reason.
std::string errorText(const common::Error& e) {
  std::string text = e.Text();
  // Raw may be unset, and errors of other types have no such cause; both keep the plain text.
  if (const auto* d = e.As<scales::Error>(); d && d->Raw) text += ": " + d->Raw->Text();
  return text;
}

// A colon inside the host means an IPv6 literal, which needs brackets to be told from the port:
// "::1" and "4840" give "[::1]:4840".
std::string hostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// A check leaves its body with a plain return as soon as it fails, and the time is still taken
// here. The body runs before timed returns, so it may hold references to the caller's locals.
CheckRow timed(CheckRow row, const std::function<void(CheckRow&)>& body) {
  auto start = Clock::now();
  body(row);
  row.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return row;
}

// --- scales ---

CheckRow checkService(const configs::ServiceMap& map, size_t index, const std::set<std::string>& earlier,
                      const scales::DriverSettings& t, const CheckOptions& o) {
  CheckRow row;
  // An entry of the service file may have any shape, so the type is tested before each access; a
  // malformed entry must still produce a row.
  const auto* idp = map.is_object() && map.contains("identifier") ? &map["identifier"] : nullptr;
  row.name = idp && idp->is_string() ? idp->get<std::string>() : "";
  row.kind = map.is_object() && map.contains("protocol") && map["protocol"].is_string()
                 ? map["protocol"].get<std::string>()
                 : "?";
  return timed(std::move(row), [&](CheckRow& r) {
    if (r.name.empty()) {
      // Counted from one, so the first entry is "service #1".
      r.name = fmt::format("service #{}", index + 1);
      r.detail = "identifier missing, empty or not text: the central system cannot name this service";
      return;
    }
    // Answered without contacting the scale. earlier holds the identifiers of the entries before
    // this one, so the first of two equal entries is checked and the second fails.
    if (earlier.count(r.name)) {
      r.detail = "duplicate identifier: captures reach the first service with this identifier";
      return;
    }
    auto rec = configs::DecodeService(map);
    if (!rec) {
      r.detail = rec.error().Text();
      return;
    }
    // The OPC UA connect and each OPC UA request wait as long as the check allows.
    scales::DriverSettings limits = t;
    // Changed in a copy, because t is shared with the jobs of the other services.
    limits.opcua.connect = o.timeout;
    limits.opcua.request = o.timeout;
    auto driver = scales::DriverFor(*rec, limits);
    if (!driver) {
      r.detail = driver.error().Text();
      return;
    }
    // From here the row shows the driver's own name for its kind; a failure before this point
    // leaves the protocol as it was configured.
    r.kind = std::string((*driver)->Kind());
    const auto [host, port] = std::visit([](const auto& s) { return std::pair(s.IpAddress, s.Port); }, *rec);
    const bool opcua = std::holds_alternative<configs::OPCUAService>(*rec);
    // Set before the sample is taken, so that a failing row also shows where the scale was looked
    // for.
    r.address = (opcua ? "opc.tcp://" : "") + hostPort(host, port);
    auto reading = (*driver)->Sample();
    if (!reading) {
      r.detail = errorText(reading.error());
      // The driver's connect error is a fixed text; the reason went to the log only.
      const auto* d = reading.error().As<scales::Error>();
      if (d && d->Code == scales::ErrorCodeConnection) {
        // Connects once more without the driver, just to learn the reason. If this attempt
        // succeeds, the driver's own text stays.
        if (auto c = scales::TryConnect(host, port, t.connect); !c) {
          r.detail = "error connecting to scale: " + c.error().Text();
        }
      }
      return;
    }
    r.ok = true;
    r.detail = *reading;
  });
}

// --- cameras ---

common::http::Client cameraClient(const configs::GlobalConfig& cfg) {
  const std::chrono::milliseconds t = configs::CameraTimeoutsOf(cfg).request;
  common::http::ClientOptions co;
  co.timeout = t;
  co.connectTimeout = t;
  co.tls.insecureSkipVerify = cfg.CameraTLSInsecure;
  return common::http::Client(co);
}

// The digest flag is looked at first, so it decides even when a user name is set as well.
std::string authText(const configs::CameraConfig& cam) {
  if (cam.Auth.DigestAuth) return " (Digest)";
  return cam.Auth.Username.empty() ? "" : " (Basic)";
}

CheckRow cameraRow(const std::string& serviceId, const configs::CameraConfig& cam, const char* kind,
                   const common::Result<std::string>& url) {
  CheckRow row;
  row.name = serviceId + "/" + cameras::cameraLabel(cam);
  row.kind = kind;
  // Without a URL the address stays empty; the check's body then reports the URL error.
  if (url) row.address = *url;
  return row;
}

// A snapshot as a capture fetches it: same client settings, same authentication.
CheckRow checkSnapshot(const std::string& serviceId, const configs::CameraConfig& cam, const configs::GlobalConfig& cfg) {
  auto url = cameras::cameraSnapshotURL(cam);
  return timed(cameraRow(serviceId, cam, "camera snapshot", url), [&](CheckRow& r) {
    if (!url) {
      r.detail = url.error().Text();
      return;
    }
    auto client = cameraClient(cfg);
    // The same limit as in cameraClient, here as a deadline for the fetch as a whole.
    auto ctx = common::Context::WithTimeout(common::Context::Background(), configs::CameraTimeoutsOf(cfg).request);
    auto body = cameras::fetchCameraData(ctx, client, *url, "image/jpeg", cam, cameras::kSnapshotMaxBytes);
    if (!body) {
      r.detail = body.error().Text();
      return;
    }
    // A capture stores any body; an HTML login page answered with 200 is worth telling here.
    if (body->size() < 2 || static_cast<unsigned char>((*body)[0]) != 0xFF || static_cast<unsigned char>((*body)[1]) != 0xD8) {
      // A JPEG starts with the bytes FF D8. The size is tested first, so that both reads are
      // within the body.
      r.detail = fmt::format("the answer is not a JPEG image ({} bytes)", body->size());
      return;
    }
    r.ok = true;
    r.detail = fmt::format("JPEG, {} bytes{}", body->size(), authText(cam));
  });
}

// One read of the plate event list, decoded as a plate sequence would; nothing is stored.
CheckRow checkPlateList(const std::string& serviceId, const configs::CameraConfig& cam, const configs::GlobalConfig& cfg) {
  auto url = cameras::cameraLicenseURL(cam);
  return timed(cameraRow(serviceId, cam, "camera plates", url), [&](CheckRow& r) {
    if (!url) {
      // RunChecks queues this check only for cameras with plates switched on, so a missing URL
      // contradicts the settings.
      r.detail = "licenseplate_enabled is true but " + url.error().Text();
      return;
    }
    auto client = cameraClient(cfg);
    auto ctx = common::Context::WithTimeout(common::Context::Background(), configs::CameraTimeoutsOf(cfg).request);
    auto body = cameras::fetchCameraData(ctx, client, *url, "application/xml", cam, cameras::kPlateListMaxBytes);
    if (!body) {
      r.detail = body.error().Text();
      return;
    }
    auto events = cameras::decodeLicensePlateXML(*body);
    if (!events) {
      r.detail = "decode license plate xml: " + events.error().Text();
      return;
    }
    // An empty list passes too: the camera answered and its XML could be decoded.
    r.ok = true;
    r.detail = fmt::format("plate list, {} event{}{}", events->size(), events->size() == 1 ? "" : "s", authText(cam));
  });
}

// One getOptics, as the zoom cache asks it; the zoom is left where it is.
CheckRow checkOptics(const std::string& serviceId, const configs::CameraConfig& cam, const configs::GlobalConfig& cfg,
                     const cameras::OpticsOptions& o) {
  auto url = cameras::cameraOpticsURL(cam);
  return timed(cameraRow(serviceId, cam, "camera optics", url), [&](CheckRow& r) {
    if (!url) {
      // RunChecks queues this check only for a magnification above zero, which has no use without
      // an optics URL.
      r.detail = fmt::format("magnification {} is configured but the {}", cameras::cameraMagnification(cam), url.error().Text());
      return;
    }
    auto state = cameras::getOpticsState(cameraClient(cfg), cam, o);
    if (!state) {
      r.detail = "getOptics: " + state.error().Text();
      return;
    }
    r.ok = true;
    r.detail = fmt::format("getOptics: opticsId {}, magnification {}{}, configured {}{}", state->OpticsID,
                           state->Magnification, state->ZoomMoving ? " (zoom moving)" : "",
                           cameras::cameraMagnification(cam), authText(cam));
  });
}

// --- central system ---

struct URLParts {
  // After a successful splitURL the scheme is in lower case, the host is not empty and has no
  // brackets, and the port is filled in.
  std::string scheme, host, port;
};

common::Result<URLParts> splitURL(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return common::Fail("no scheme://host in the URL");
  URLParts p;
  p.scheme = url.substr(0, sep);
  p.scheme = common::ToLowerASCII(p.scheme);
  // Without a path, query or fragment the search returns npos; the length is then larger than the
  // rest, and substr stops at the end of the string.
  std::string auth = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
  // The last @ counts, so an @ within the user information does not end up in the host.
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string::npos) return common::Fail("unclosed [ in the host");
    // The brackets are dropped because getaddrinfo and inet_pton take the bare address.
    p.host = auth.substr(1, close - 1);
    if (close + 1 < auth.size() && auth[close + 1] == ':') p.port = auth.substr(close + 2);
  } else if (auto colon = auth.rfind(':'); colon != std::string::npos) {
    p.host = auth.substr(0, colon);
    p.port = auth.substr(colon + 1);
  } else {
    p.host = auth;
  }
  if (p.host.empty()) return common::Fail("no host in the URL");
  if (p.port.empty()) {
    if (p.scheme == "ws" || p.scheme == "http") p.port = "80";
    else if (p.scheme == "wss" || p.scheme == "https") p.port = "443";
    else return common::Fail("unknown scheme " + p.scheme + " (ws or wss)");
  }
  return p;
}

// Owns a socket and closes it when the scope ends, on whichever return that is; -1 means there is
// none. Pass it by reference: a copy would close the same descriptor a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Resolves and connects within the time-out; the socket is left blocking with send and
// receive time-outs for the handshake.
common::Status dialTCP(const URLParts& p, milliseconds timeout, Fd& out, std::string& resolved) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(p.host.c_str(), p.port.c_str(), &hints, &res); rc != 0) {
    return common::Fail(fmt::format("resolve {}: {}", p.host, ::gai_strerror(rc)));
  }
  // The list must outlive the dial, because ipText still reads its entries for the messages and
  // for resolved. It is freed on each return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  auto ipText = [](const addrinfo* ai) {
    // Zeroed, so that a failed conversion gives an empty text.
    char buf[INET6_ADDRSTRLEN] = {};
    const void* a = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    ::inet_ntop(ai->ai_family, a, buf, sizeof buf);
    return std::string(buf);
  };
  const common::Dialed d = common::DialTCP(res, Clock::now() + timeout);
  if (!d.Ok()) {
    switch (d.failure.step) {
      case common::DialFailure::Step::Socket: return common::Fail(std::strerror(d.failure.err));
      case common::DialFailure::Step::Connect:
        return common::Fail(fmt::format("connect {}: {}", ipText(d.failure.address), std::strerror(d.failure.err)));
      case common::DialFailure::Step::Timeout:
      case common::DialFailure::Step::Cancelled:
        return common::Fail(fmt::format("connect {}: timed out", ipText(d.failure.address)));
      case common::DialFailure::Step::NoAddress: break;
    }
    return common::Fail("no address");
  }
  // From here the caller's Fd owns the socket and closes it even if the TLS handshake fails.
  out.fd = d.fd;
  ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) & ~O_NONBLOCK);
  // Whole seconds and the rest in microseconds: 2500 ms becomes 2 and 500000. tlsHandshake has no
  // timer of its own and relies on these limits, which apply to each single send or receive.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(out.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(out.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  resolved = ipText(d.address);
  return {};
}

// Reports the oldest error in this thread's queue and drops the rest, since the worker thread may
// go on to another check. With an empty queue what stands alone.
std::string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// The handshake the link would make: system roots plus ca_certificate, the host name
// verified, the client certificate when both files are configured.
common::Status tlsHandshake(int fd, const URLParts& p, const configs::GlobalConfig& cfg, std::string& version) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return common::Fail(sslError("TLS context"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_default_verify_paths(ctx.get());
  // Makes SSL_connect itself fail on a chain that does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // These certificates are added to the system roots loaded above and do not replace them.
  if (!cfg.CaCertificate.empty() && SSL_CTX_load_verify_locations(ctx.get(), cfg.CaCertificate.c_str(), nullptr) != 1) {
    return common::Fail(sslError(("ca_certificate " + cfg.CaCertificate + " cannot be loaded").c_str()));
  }
  if (!cfg.ClientCertificate.empty() && !cfg.ClientCertificateKey.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cfg.ClientCertificate.c_str()) != 1) {
      return common::Fail(sslError(("client_certificate " + cfg.ClientCertificate + " cannot be loaded").c_str()));
    }
    // The certificate has to be loaded first: the last call compares the key with it.
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), cfg.ClientCertificateKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      return common::Fail(
          sslError(("client_certificate_key " + cfg.ClientCertificateKey + " cannot be loaded or does not match").c_str()));
    }
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return common::Fail(sslError("TLS session"));
  // The session does not take over the descriptor, so SSL_free leaves the socket open for the Fd
  // of the caller to close.
  SSL_set_fd(ssl.get(), fd);
  in6_addr a6{};
  in_addr a4{};
  // An address and a name are matched against different entries of the certificate, and the server
  // name extension is for names only. inet_pton returns 1 only for a complete literal of its
  // family.
  const bool isIP = ::inet_pton(AF_INET, p.host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, p.host.c_str(), &a6) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (isIP) {
    X509_VERIFY_PARAM_set1_ip_asc(param, p.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), p.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, p.host.c_str(), 0);
  }
  if (SSL_connect(ssl.get()) != 1) {
    // The verify result tells the actual reason, such as an expired certificate or an unknown
    // issuer, where the error queue has only a general failure. The queue is emptied by hand on
    // this path, as sslError is not called.
    long vr = SSL_get_verify_result(ssl.get());
    if (vr != X509_V_OK) {
      ERR_clear_error();
      return common::Fail(std::string("TLS handshake: certificate verify failed: ") + X509_verify_cert_error_string(vr));
    }
    return common::Fail(sslError("TLS handshake failed"));
  }
  version = SSL_get_version(ssl.get());
  // Sends our close_notify without waiting for the peer's; the socket is closed right afterwards
  // anyway.
  SSL_shutdown(ssl.get());
  return {};
}

// The settings are tested before the network is touched, then name resolution and TCP, then TLS.
// No WebSocket handshake follows, so a pass does not show that the central system accepts this
// gateway.
CheckRow checkCentralSystem(const configs::GlobalConfig& cfg, const CheckOptions& o) {
  CheckRow row;
  row.name = "central system";
  row.kind = cfg.TlsEnabled ? "central system (TLS)" : "central system";
  row.address = common::http::RedactURL(cfg.ControlCentrerURL);
  return timed(std::move(row), [&](CheckRow& r) {
    if (common::IsBlank(cfg.ControlCentrerURL)) {  // as the link itself decides
      r.detail = "control_centre_url is empty";
      return;
    }
    auto parts = splitURL(cfg.ControlCentrerURL);
    if (!parts) {
      r.detail = "control_centre_url: " + parts.error().Text();
      return;
    }
    if (cfg.GatewayId.empty()) {
      r.detail = "gateway_identifier is empty";
      return;
    }
    // Local to the body, so the connection is closed as soon as the check is over.
    Fd fd;
    std::string resolved;
    if (auto st = dialTCP(*parts, o.timeout, fd, resolved); !st) {
      r.detail = st.error().Text();
      return;
    }
    // The setting decides here, not the scheme of the URL.
    if (!cfg.TlsEnabled) {
      r.ok = true;
      r.detail = "resolved to " + resolved + ", TCP connected (tls_enabled is false: no handshake)";
      return;
    }
    std::string version;
    if (auto st = tlsHandshake(fd.fd, *parts, cfg, version); !st) {
      r.detail = "resolved to " + resolved + "; " + st.error().Text();
      return;
    }
    r.ok = true;
    r.detail = "resolved to " + resolved + ", TLS handshake ok (" + version + ")";
  });
}

// --- image directory and core API ---

std::string runningUser() {
  const uid_t uid = ::geteuid();
  const passwd* pw = ::getpwuid(uid);
  // getpwuid returns null for a user without a passwd entry, as can happen in a container; the
  // number is still shown.
  return fmt::format("{} (uid {})", pw ? pw->pw_name : "?", uid);
}

// What a capture needs of storage_path: the directory, or the nearest directory above it in
// which the capture can create it, writable by this user. Nothing is created here.
CheckRow checkStorage(const configs::GlobalConfig& cfg, size_t cameras) {
  CheckRow row;
  row.name = "image directory";
  row.kind = "storage_path";
  row.address = cfg.StoragePath;
  return timed(std::move(row), [&](CheckRow& r) {
    // With an empty path the check is queued only if there are cameras, whose images would then
    // have nowhere to go.
    if (cfg.StoragePath.empty()) {
      r.detail = fmt::format("storage_path is empty: the images of {} camera{} cannot be stored", cameras,
                             cameras == 1 ? "" : "s");
      return;
    }
    namespace fs = std::filesystem;
    fs::path dir = fs::path(cfg.StoragePath).lexically_normal();
    // Made absolute so that the walk upwards below ends at the root and not at an empty path.
    if (dir.is_relative()) dir = fs::current_path() / dir;
    fs::path existing = dir;
    struct stat st {};
    // Climbs until something exists. If only /data is there, /data/a/b takes two steps and
    // existing ends as /data. Other errors, such as a denied search, stop the walk because they
    // leave open whether the path exists; the root has no relative part and stops it too.
    while (::stat(existing.c_str(), &st) != 0) {
      if ((errno != ENOENT && errno != ENOTDIR) || !existing.has_relative_path()) {
        r.detail = fmt::format("{}: {}", existing.string(), std::strerror(errno));
        return;
      }
      existing = existing.parent_path();
    }
    // Also catches a plain file in the middle of the path: stat gives ENOTDIR below it, and the
    // walk then ends on the file itself.
    if (!S_ISDIR(st.st_mode)) {
      r.detail = fmt::format("{} is not a directory", existing.string());
      return;
    }
    const bool missing = existing != dir;
    // Creating an entry in a directory takes both write and search permission.
    if (::access(existing.c_str(), W_OK | X_OK) != 0) {
      r.detail = missing ? fmt::format("does not exist and cannot be created: {} is not writable by user {} ({})",
                                       existing.string(), runningUser(), std::strerror(errno))
                         : fmt::format("not writable by user {} ({})", runningUser(), std::strerror(errno));
      return;
    }
    struct statvfs vfs {};
    // Counts the blocks open to ordinary users, without the reserve for root: 2560 blocks of 4096
    // bytes are 10 MB. If the call fails, -1 stands for unknown; the space is then left out of the
    // text and the test for a full file system is skipped.
    const double freeMB = ::statvfs(existing.c_str(), &vfs) == 0
                              ? static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / (1024.0 * 1024.0)
                              : -1;
    const std::string space =
        freeMB < 0 ? "" : fmt::format("; {:.0f} MB free on its file system, camera_storage_max_mb {}", freeMB, cfg.CameraStorageMaxMB);
    if (freeMB >= 0 && freeMB < 1) {
      r.detail = "the file system is full" + space;
      return;
    }
    r.ok = true;
    r.detail = (missing ? fmt::format("does not exist yet; the first capture creates it in {} (writable by user {})",
                                      existing.string(), runningUser())
                        : "writable by user " + runningUser()) +
               space;
    // root may write almost anywhere: that says nothing about the service user.
    if (::geteuid() == 0) r.detail += "; run the check as the service user to test its rights";
  });
}

// The uploader's own login, once.
CheckRow checkCoreAPI(const configs::GlobalConfig& cfg) {
  CheckRow row;
  row.name = "core API";
  row.kind = "core API login";
  // The slashes are cut for the address shown in the table; the uploader below gets the setting as
  // it stands.
  std::string base = cfg.CoreAPIURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  row.address = base + "/api/v2/auth/login";
  return timed(std::move(row), [&](CheckRow& r) {
    if (cfg.CoreAPIUsername.empty() || cfg.CoreAPIPassword.empty()) {
      r.detail = "core_api_username or core_api_password is empty: uploads are off";
      return;
    }
    upload::Options o;
    o.coreAPIURL = cfg.CoreAPIURL;
    o.username = cfg.CoreAPIUsername;
    o.password = cfg.CoreAPIPassword;
    o.remember = cfg.CoreAPIRemember;
    // Used twice: for a single request, and through the context for the login as a whole. Without
    // a positive setting it is ten seconds.
    const auto limit = cfg.CameraUploadTimeoutSec > 0 ? std::chrono::seconds(cfg.CameraUploadTimeoutSec) : std::chrono::seconds(10);
    o.requestTimeout = limit;
    upload::Uploader uploader(o);
    if (!uploader.UploadsEnabled()) {
      r.detail = "core_api_username or core_api_password is not valid UTF-8: uploads are off";
      return;
    }
    auto ctx = common::Context::WithTimeout(common::Context::Background(), limit);
    auto token = uploader.login(ctx);
    if (!token) {
      r.detail = "login: " + token.error().Text();
      return;
    }
    r.ok = true;
    // The token itself is left out of the table.
    r.detail = "login ok, token received (user " + cfg.CoreAPIUsername + ")";
  });
}

// Runs the jobs on a few threads; results keep the order of the jobs.
std::vector<CheckRow> runAll(const std::vector<std::function<CheckRow()>>& jobs, int parallel) {
  // Sized in advance: each worker writes only to the rows whose index it has drawn, so no lock is
  // needed and the vector never moves.
  std::vector<CheckRow> rows(jobs.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The atomic counter gives each index to one worker, and a worker stops at the first index
    // past the end. A job must not throw, because an exception leaving a thread ends the process.
    for (size_t i; (i = next++) < jobs.size();) rows[i] = jobs[i]();
  };
  std::vector<std::thread> threads;
  // At least one thread and no more than there are jobs: parallel 0 with 12 jobs gives 1, parallel
  // 8 with 3 jobs gives 3.
  const size_t n = std::min<size_t>(std::max(parallel, 1), jobs.size());
  for (size_t i = 0; i < n; ++i) threads.emplace_back(worker);
  // The workers use rows, next and jobs by reference, so they must be done before this function
  // returns.
  for (auto& t : threads) t.join();
  return rows;
}

// Every configured password, so that none can reach the table through a peer's error text.
std::vector<std::string> secrets(const configs::GlobalConfig& cfg, const configs::ServiceConfig& services) {
  // Collected from the raw service entries and not from decoded ones, so the passwords of an entry
  // that fails to decode are covered as well.
  std::vector<std::string> out = {cfg.GatewayPassword, cfg.CoreAPIPassword};
  for (const auto& s : services.Services) {
    if (!s.is_object()) continue;
    if (s.contains("password") && s["password"].is_string()) out.push_back(s["password"].get<std::string>());
    if (s.contains("cameras") && s["cameras"].is_array()) {
      for (const auto& c : s["cameras"]) {
        if (c.is_object() && c.contains("auth") && c["auth"].is_object() && c["auth"].contains("password") &&
            c["auth"]["password"].is_string()) {
          out.push_back(c["auth"]["password"].get<std::string>());
        }
      }
    }
  }
  // Very short ones would blank out ordinary words and numbers of the table.
  std::erase_if(out, [](const std::string& s) { return s.size() < 4; });
  return out;
}

void scrub(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty secret would match at position 0 for ever; the list from secrets has none shorter
    // than four bytes.
    for (size_t pos; (pos = text.find(s)) != std::string::npos;) text.replace(pos, s.size(), common::http::kRedacted);
  }
}

// 9999 ms stays "9999ms", while 12345 ms becomes "12.3s".
std::string formatTook(milliseconds d) {
  if (d < std::chrono::seconds(10)) return fmt::format("{}ms", d.count());
  return fmt::format("{:.1f}s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

std::vector<CheckRow> RunChecks(const CheckOptions& options) {
  // Both are local copies that stay unchanged while the jobs run; the jobs refer to them from
  // several threads without a lock.
  const configs::GlobalConfig cfg = configs::GlobalConfigInstance();
  const configs::ServiceConfig services = configs::ServiceConfigInstance();
  const scales::DriverSettings& timeouts = options.scaleDrivers;

  std::vector<std::function<CheckRow()>> jobs;
  std::set<std::string> seen;
  for (size_t i = 0; i < services.Services.size(); ++i) {
    const auto& map = services.Services[i];
    // Each job gets its own copy, taken before its identifier is added. For the services A, B, A
    // the third job holds A and B and so reports a duplicate, whatever order the threads run in.
    std::set<std::string> earlier = seen;
    jobs.push_back([&map, i, earlier, &timeouts, &options] { return checkService(map, i, earlier, timeouts, options); });
    // An entry without a usable identifier keeps its service row, but its cameras are not checked.
    if (!map.is_object() || !map.contains("identifier") || !map["identifier"].is_string()) continue;
    const std::string id = map["identifier"].get<std::string>();
    // insert reports false for an identifier already seen, so the cameras of a duplicate are left
    // out too.
    if (id.empty() || !seen.insert(id).second) continue;
    // No else branch is needed: the service's own job reports an entry that does not decode.
    if (auto rec = configs::DecodeService(map)) {
      for (const auto& cam : configs::CamerasOf(*rec)) {
        // id and cam are captured by value, since both are gone when this round of the loop ends,
        // long before the job runs.
        jobs.push_back([id, cam, &cfg] { return checkSnapshot(id, cam, cfg); });
        // Only what a capture of this camera would ask for.
        if (cam.LicenseOn) jobs.push_back([id, cam, &cfg] { return checkPlateList(id, cam, cfg); });
        if (cameras::cameraMagnification(cam) > 0) {
          jobs.push_back([id, cam, &cfg, &options] { return checkOptics(id, cam, cfg, options.optics); });
        }
      }
    }
  }
  // Counted in a separate pass, because the loop above leaves out the cameras of unnamed and
  // duplicate services.
  size_t cameraCount = 0;
  for (const auto& map : services.Services) {
    if (auto rec = configs::DecodeService(map)) cameraCount += configs::CamerasOf(*rec).size();
  }
  if (!cfg.StoragePath.empty() || cameraCount > 0) {
    jobs.push_back([&cfg, cameraCount] { return checkStorage(cfg, cameraCount); });
  }
  if (!cfg.CoreAPIURL.empty()) jobs.push_back([&cfg] { return checkCoreAPI(cfg); });
  if (services.Services.empty()) {
    // Gives the empty configuration a row of its own. RunCheck recognises it by the name "scale
    // services", so the two must be changed together.
    jobs.push_back([] {
      CheckRow r;
      r.name = "scale services";
      r.kind = "configuration";
      r.detail = "no scale service configured (scale-config.yaml)";
      return r;
    });
  }
  // Queued whatever the settings are, so there is at least one job, and this row comes last.
  jobs.push_back([&cfg, &options] { return checkCentralSystem(cfg, options); });

  // Returns after the threads have been joined; from here on the rows can be changed without a
  // lock.
  auto rows = runAll(jobs, options.parallel);
  const auto hidden = secrets(cfg, services);
  for (auto& r : rows) {
    r.detail = oneLine(r.detail);
    // A directory is a path, not a URL: the redactor would not parse it.
    r.address = oneLine(r.kind == "storage_path" ? r.address : common::http::RedactURL(r.address));
    scrub(r.detail, hidden);
    scrub(r.address, hidden);
  }
  return rows;
}

std::string FormatCheckTable(const std::vector<CheckRow>& rows) {
  const std::vector<std::string> head = {"NAME", "KIND", "ADDRESS", "RESULT", "TIME", "DETAIL"};
  std::vector<std::vector<std::string>> cells;
  for (const auto& r : rows) {
    cells.push_back({r.name, r.kind, r.address, r.ok ? "PASS" : "FAIL", formatTook(r.took), r.detail});
  }
  // A column is as wide as its longest cell or its heading, whichever is longer, counted in bytes.
  std::vector<size_t> width(head.size());
  for (size_t c = 0; c < head.size(); ++c) {
    width[c] = head[c].size();
    for (const auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }
  auto emit = [&](const std::vector<std::string>& line) {
    std::string out;
    for (size_t c = 0; c < line.size(); ++c) {
      out += line[c];
      // Pads to the column width plus a gap of two: "ab" in a column of width 4 is followed by
      // four spaces. The last column gets none, so lines do not end in blanks.
      if (c + 1 < line.size()) out += std::string(width[c] - line[c].size() + 2, ' ');
    }
    return out + "\n";
  };
  std::string out = emit(head);
  size_t passed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    out += emit(cells[i]);
    passed += rows[i].ok ? 1 : 0;
  }
  out += fmt::format("{} of {} checks passed\n", passed, rows.size());
  return out;
}

// Returns 0 only if each row of the table passed. A bad tuning variable, a configuration that does
// not load or a single failed row gives 1.
int RunCheck(const std::string& configPath, const configs::OpcuaCertOptions& cert) {
  // Tuning comes from the real environment, read before the configuration loads .env.
  configs::Tuning tuning;
  if (auto st = configs::ReadTuning(tuning); !st) {
    std::fprintf(stderr, "Invalid tuning variable: %s\n", st.error().Text().c_str());
    return 1;
  }

  // Only the table goes to standard output: the loaders' and drivers' own lines go to
  // standard error meanwhile.
  std::fflush(stdout);
  // Keeps the real standard output under another number while descriptor 1 points to standard
  // error. The flush before it sends text already buffered to the old target; the flush before the
  // restore does the same for what the drivers have written.
  const int table = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  configs::SetConfigPath(configPath);
  // The check only reads: no default settings file.
  configs::GlobalConfigLoadOptions load;
  load.writeDefaultFile = false;
  configs::GlobalConfigFile file;
  auto cfg = configs::LoadGlobalConfig(load, &file);
  std::vector<CheckRow> rows;
  int code = 1;
  std::string text;
  if (!cfg) {
    text = "configuration: " + oneLine(cfg.error().Text()) + "\n";
  } else {
    // RunChecks takes its configuration from these global instances, so both must be set up before
    // it is called.
    configs::SetGlobalConfigInstance(*cfg);
    configs::SetupServiceConfig();
    CheckOptions options = CheckOptionsOf(*cfg, tuning);
    // The check only reads: no key pair on disk.
    options.scaleDrivers.opcua.cert = cert;
    options.scaleDrivers.opcua.cert.keepGeneratedInMemory = true;
    if (!file.found) {
      // Put ahead of the rows of RunChecks, since it explains why later ones may show defaults.
      CheckRow r;
      r.name = "settings";
      r.kind = "configuration";
      r.address = file.path;
      r.detail = file.error.empty() ? "not found: defaults and environment only" : "cannot be read: " + oneLine(file.error);
      rows.push_back(r);
    }
    std::string serviceFile;
    for (const auto& c : configs::ChooseServiceFile().candidates) {
      // Picks the first candidate that exists. If there is none, the first of the list remains, so
      // that the message can name a path: with a, b, c and only b on disk the result is b, with
      // none of them it is a.
      if (serviceFile.empty() || ::access(c.c_str(), F_OK) == 0) serviceFile = c;
      if (::access(c.c_str(), F_OK) == 0) break;
    }
    for (auto& r : RunChecks(options)) {
      // RunChecks sees only an empty list. Whether the file is missing or merely has no services
      // is told apart here.
      if (r.name == "scale services" && ::access(serviceFile.c_str(), F_OK) != 0) {
        r.address = serviceFile;
        r.detail = "not found: no scale service configured";
      }
      rows.push_back(std::move(r));
    }
    text = FormatCheckTable(rows);
    code = std::all_of(rows.begin(), rows.end(), [](const CheckRow& r) { return r.ok; }) ? 0 : 1;
  }
  std::fflush(stdout);
  if (table >= 0) {
    ::dup2(table, STDOUT_FILENO);
    ::close(table);
  }
  // Written after standard output is restored, so the table, or the configuration error in its
  // place, goes to the caller's output.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return code;
}

}  // namespace app
