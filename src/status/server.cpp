#include "status/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/ascii.h"
#include "common/url.h"
#include "logging/log.h"
#include "status/render.h"
#include "upload/image_names.h"

namespace status {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A GET carries no body; a small one is read only to answer 405 to other methods cleanly.
constexpr std::size_t kBodyLimit = 1024;
// What a refused client may still send before the connection is closed on it.
constexpr std::size_t kLingerBytes = 256 * 1024;

struct Answer {
  http::status status = http::status::ok;
  std::string type = "text/plain; charset=utf-8";
  std::string body;
  bool immutable = false;  // image files never change under their name
  std::shared_ptr<void> hold;  // image bytes counted in flight until the answer is written
};

// Image bytes of answers not yet written, against a cap.
class InFlight {
 public:
  explicit InFlight(std::size_t cap) : cap_(cap) {}
  // A hold on n bytes, or null past the cap (one image alone is always let through).
  std::shared_ptr<void> Take(std::size_t n) {
    auto cur = used_.load();
    do {
      if (cur > 0 && cur + n > cap_) return nullptr;
    } while (!used_.compare_exchange_weak(cur, cur + n));
    // Points at the counter only to be non-null; the deleter gives the bytes back.
    return std::shared_ptr<void>(&used_, [this, n](void*) { used_ -= n; });
  }

 private:
  std::size_t cap_;
  std::atomic<std::size_t> used_{0};
};

Answer text(http::status st, std::string line) { return {st, "text/plain; charset=utf-8", std::move(line) + "\n", false, {}}; }

// Decodes %XX once; false for a malformed escape.
bool percentDecode(std::string_view in, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// One file of storage_path, opened relative to the directory without following links.
Answer imageFile(const std::string& dir, std::string_view encoded, std::size_t maxBytes, InFlight& inFlight) {
  std::string name;
  // Only the names capture writes: no separator, no dot-dot, nothing but a plain file name.
  if (dir.empty() || !percentDecode(encoded, name) || !upload::IsImageName(name)) {
    return text(http::status::not_found, "not found");
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return text(http::status::not_found, "not found");
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dfd);
  if (fd < 0) return text(http::status::not_found, "not found");
  Answer a{http::status::ok, "image/jpeg", {}, true, {}};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return text(http::status::not_found, "not found");
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return text(http::status::payload_too_large, "image larger than the status view serves");
  }
  a.hold = inFlight.Take(static_cast<std::size_t>(st.st_size));
  if (!a.hold) {
    ::close(fd);
    return text(http::status::service_unavailable, "busy with other images, try again");
  }
  a.body.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < a.body.size()) {
    auto n = ::read(fd, a.body.data() + got, a.body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  a.body.resize(got);
  return a;
}

// Host and port of an authority ("name:port", "[v6]:port", "name"); nullopt when it is
// not one. The port is empty when not given.
std::optional<std::pair<std::string, std::string>> parseAuthority(std::string_view authority) {
  if (authority.empty() || authority.find_first_of("/?#@\\ \t") != std::string_view::npos) return std::nullopt;
  auto u = common::http::ParseURL("http://" + std::string(authority) + "/");
  if (!u) return std::nullopt;
  return std::pair{u->host, u->port};
}

// Path and query of an origin-form or absolute-form target, with the authority of the
// latter; nullopt for any other form.
struct Target {
  std::string path, query, authority;
  bool absolute = false;
};
std::optional<Target> parseTarget(std::string_view target) {
  if (!target.empty() && target[0] == '/') {
    auto q = target.find('?');
    return Target{std::string(target.substr(0, q)), q == std::string_view::npos ? "" : std::string(target.substr(q + 1)), "", false};
  }
  auto u = common::http::ParseURL(target);
  if (!u || u->scheme != "http" || !u->user.empty()) return std::nullopt;
  return Target{u->path, u->query, u->port.empty() ? u->host : u->host + ":" + u->port, true};
}

// The path as a label: a fixed few, whatever the client asked for.
std::string pathLabel(std::string_view path) {
  if (path == "/" || path == "/metrics" || path == "/healthz") return std::string(path);
  if (path.substr(0, 8) == "/images/") return "/images";
  return "other";
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions o, common::metrics::Registry& registry)
      : opts(std::move(o)), registry(registry), view(opts.view, registry), acceptor(ioc) {}

  // Whether a Host (or the authority of an absolute-form target) names this view.
  bool hostAllowed(std::string_view authority) const {
    auto a = parseAuthority(authority);
    if (!a) return false;
    const auto& [host, portText] = *a;
    if (portText.empty() ? port != 80 : portText != std::to_string(port)) return false;
    if (common::EqualFold(host, "localhost")) return true;
    for (const auto& n : names)
      if (common::EqualFold(host, n)) return true;
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[') literal = literal.substr(1, literal.size() - 2);
    beast::error_code ec;
    auto ip = asio::ip::make_address(literal, ec);
    // A rebound page always sends its own name, never an address; on a wildcard listen
    // address every address of the box names the view.
    return !ec && (ip == listenAddress || listenAddress.is_unspecified());
  }

  Answer route(std::string_view path) {
    try {
      if (path == "/") return {http::status::ok, "text/html; charset=utf-8", RenderPage(view.Take(), opts.pageRefresh), false, {}};
      if (path == "/metrics") return {http::status::ok, "text/plain; version=0.0.4; charset=utf-8", RenderMetrics(view.Take()), false, {}};
      if (path == "/healthz") {
        auto h = CheckHealth(view.Take());
        return text(h.ok ? http::status::ok : http::status::service_unavailable, h.reason);
      }
      constexpr std::string_view images = "/images/";
      if (path.substr(0, images.size()) == images) {
        return imageFile(opts.view.storagePath, path.substr(images.size()), opts.maxImageBytes, inFlight);
      }
    } catch (const std::exception&) {
      return text(http::status::internal_server_error, "internal error");
    }
    return text(http::status::not_found, "not found");
  }

  void accept();
  void refused(http::status st) { registry.Add("status_refused_total", {{"code", std::to_string(static_cast<unsigned>(st))}}); }

  ServerOptions opts;
  common::metrics::Registry& registry;
  View view;
  InFlight inFlight{opts.maxImageBytesInFlight};
  asio::ip::address listenAddress;
  std::vector<std::string> names;
  std::chrono::milliseconds acceptBackoff{0};
  bool acceptFailing = false;
  // Before the io_context: sessions it still holds count down as it is destroyed.
  std::atomic<std::size_t> open{0};
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  asio::steady_timer acceptTimer{ioc};
  std::uint16_t port = 0;
  std::thread thread;
  std::once_flag stopped;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Server::Impl& srv)
      : stream_(std::move(s)), srv_(srv), buffer_(srv.opts.headerLimit + kBodyLimit) {
    ++srv_.open;
  }
  ~Session() { --srv_.open; }

  void read() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.headerLimit));
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(srv_.opts.requestTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted) {
      return close();
    }
    if (ec == http::error::header_limit) return fail(http::status::request_header_fields_too_large, "headers too large");
    if (ec == http::error::body_limit) return fail(http::status::payload_too_large, "request body too large");
    if (ec) return fail(http::status::bad_request, "bad request");
    const auto& req = parser_->get();
    auto target = parseTarget(req.target());
    if (!target) return fail(http::status::bad_request, "bad request target");
    // An absolute-form target names the host itself; otherwise the Host header must.
    const auto hosts = req.count(http::field::host);
    if (!target->absolute && hosts == 0 && req.version() >= 11) return fail(http::status::bad_request, "missing Host");
    if (hosts > 1) return fail(http::status::bad_request, "more than one Host");
    const std::string authority = target->absolute ? target->authority : std::string(req[http::field::host]);
    if ((target->absolute || hosts == 1) && !srv_.hostAllowed(authority)) {
      return fail(http::status::misdirected_request, "this status view is not reached by that name");
    }
    Answer a;
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      a = text(http::status::method_not_allowed, "method not allowed");
    } else {
      a = srv_.route(target->path);
    }
    srv_.registry.Add("status_requests_total",
                      {{"path", pathLabel(target->path)}, {"code", std::to_string(static_cast<unsigned>(a.status))}});
    respond(std::move(a), req.version(), req.keep_alive(), req.method() == http::verb::head);
  }

  void fail(http::status st, const char* why) {
    srv_.refused(st);
    lingering_ = true;
    respond(text(st, why), 11, false, false);
  }

  void respond(Answer a, unsigned version, bool keepAlive, bool head) {
    res_ = {};
    res_.version(version);
    res_.result(a.status);
    res_.set(http::field::content_type, a.type);
    res_.set(http::field::cache_control, a.immutable ? "max-age=86400, immutable" : "no-store");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("Content-Security-Policy", "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
    if (a.status == http::status::method_not_allowed) res_.set(http::field::allow, "GET, HEAD");
    res_.keep_alive(keepAlive);
    const auto size = a.body.size();
    hold_ = std::move(a.hold);
    if (!head) res_.body() = std::move(a.body);
    res_.prepare_payload();
    // A HEAD answer says how long the body would be.
    if (head) res_.content_length(size);
    stream_.expires_after(srv_.opts.requestTimeout);
    http::async_write(stream_, res_, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
      // Written (or failed): the bytes are no longer held.
      self->res_.body().clear();
      self->res_.body().shrink_to_fit();
      self->hold_.reset();
      if (!ec && self->lingering_) return self->linger();
      if (ec || !keepAlive) return self->close();
      self->read();
    });
  }

  // After refusing a request whose bytes may still be arriving: stop sending, read and drop
  // what comes for a moment, then close, so that the client reads the answer rather than a
  // connection reset.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::min<std::chrono::milliseconds>(srv_.opts.requestTimeout, std::chrono::seconds(1)));
    drain(0);
  }
  void drain(std::size_t dropped) {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), dropped](beast::error_code ec, std::size_t n) {
      if (ec || dropped + n > kLingerBytes) return self->close();
      self->drain(dropped + n);
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Server::Impl& srv_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::shared_ptr<void> hold_;
  bool lingering_ = false;
  std::array<char, 4096> scratch_{};
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, say: the pending connection stays queued and would fail again at
      // once, so wait, longer each time, rather than spin.
      registry.Add("status_accept_errors_total");
      if (!acceptFailing) logging::Log().Warnf("status view: accept failed: {}; retrying with back-off", ec.message());
      acceptFailing = true;
      acceptBackoff = acceptBackoff.count() == 0 ? opts.acceptBackoffMin : std::min(2 * acceptBackoff, opts.acceptBackoffMax);
      acceptTimer.expires_after(acceptBackoff);
      acceptTimer.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (acceptFailing) logging::Log().Info("status view: accepting connections again");
    acceptFailing = false;
    acceptBackoff = std::chrono::milliseconds(0);
    {
      if (open.load() >= opts.maxConnections) {
        // Past the cap: closed at once, no reading, no answer.
        registry.Add("status_connections_refused_total");
        beast::error_code ignored;
        s.close(ignored);
      } else {
        std::make_shared<Session>(std::move(s), *this)->read();
      }
    }
    accept();
  });
}

common::Result<std::optional<ListenAddress>> ParseListen(const std::string& option) {
  if (option == "off") return std::optional<ListenAddress>{};
  std::vector<std::string> names;
  const auto comma = option.find(',');
  const std::string text = option.substr(0, comma);
  for (std::size_t at = comma; at != std::string::npos;) {
    auto next = option.find(',', at + 1);
    auto name = option.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (name.empty() || name.size() > 253 ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos) {
      return common::Fail(common::Errorf("status listen option {:?}: {:?} is not a host name", option, name));
    }
    names.push_back(std::move(name));
    at = next;
  }
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return common::Fail(common::Errorf("status listen address {:?}: want [address]:port", text));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return common::Fail(common::Errorf("status listen address {:?}: want host:port or off", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return common::Fail(common::Errorf("status listen address {:?}: {:?} is not an IP address", text, host));
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return common::Fail(common::Errorf("status listen address {:?}: bad port {:?}", text, port));
  }
  return std::optional<ListenAddress>(ListenAddress{host, static_cast<std::uint16_t>(std::stoul(port)), std::move(names)});
}

common::Result<std::unique_ptr<Server>> Server::Start(ServerOptions opts, common::metrics::Registry& registry) {
  auto addr = ParseListen(opts.listen);
  if (!addr) return common::Fail(addr.error());
  if (!*addr) return common::Fail("status view is off");
  auto impl = std::make_unique<Impl>(std::move(opts), registry);
  impl->listenAddress = asio::ip::make_address((*addr)->host);
  impl->names = (*addr)->names;
  tcp::endpoint ep(impl->listenAddress, (*addr)->port);
  beast::error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(common::Errorf("listen on {}: {}", impl->opts.listen, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { logging::RunTask("status view", [raw] { raw->ioc.run(); }); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::uint16_t Server::Port() const { return impl_->port; }

void Server::SetLinkProbe(std::function<bool()> probe) { impl_->view.SetLinkProbe(std::move(probe)); }

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace status
