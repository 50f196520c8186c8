/*
 * Runs a WebSocket server on the loopback interface, plain or over TLS, and records handshakes,
 * text frames and sessions for tests to inspect. A connection goes from accept through an optional
 * TLS handshake to a Session, which reads the HTTP request, refuses or upgrades it, then loops
 * over reads while queued writes drain one by one. Network handlers run on one io thread, which
 * alone touches live sessions while it runs; callers reach them by posting work and waiting.
 * Records and settings are shared between threads under the server's mutex, and its condition
 * variable wakes the Wait methods. Start must come before anything that needs a connection.
 */
#include "cs_server/server.h"

#include <deque>
#include <future>
#include <stdexcept>

#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace cs {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Collects six bits per character and emits a byte whenever eight are ready; bits holds the number
// available minus eight. For "YTpi", Y and T (24, 19) give 1555, bits reaches 4, and 1555 >> 4 is
// 97, 'a'; the whole decodes to "a:b". Decoding stops at the first character outside the table,
// which includes '=' padding.
std::string base64Decode(const std::string& in) {
  static const std::string tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto pos = tbl.find(c);
    if (pos == std::string::npos) break;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(char((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Looks for want in a comma-separated header value, ignoring spaces and tabs around items but not
// case. "a, b" contains "b"; blank items are skipped.
bool listHas(const std::string& list, const std::string& want) {
  size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos && item.substr(b, e - b + 1) == want) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

// A session, whatever its stream kind.
struct SessionBase {
  virtual ~SessionBase() = default;
  virtual void send(std::string text) = 0;
  virtual void close(int code, std::string reason) = 0;
  virtual void drop() = 0;
  // Stays 0 until the upgrade begins. Real ids start at 1, which leaves 0 free to mean the newest
  // session in onSession.
  int id = 0;
  bool open = false;
};

struct Server::Impl {
  Server* owner;
  // Declared before the acceptor, TLS context and sessions, so it is destroyed after them; their
  // sockets need it while closing.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  std::map<int, std::shared_ptr<SessionBase>> sessions;  // io thread only
  int nextId = 0;

  explicit Impl(Server* o) : owner(o) {}

  void accept();
  template <class Stream>
  void startSession(std::shared_ptr<Stream> stream, std::string peerSubject);

  // Copies of the settings, read under the owner's mutex.
  ServerOptions options() {
    // Returning a copy gives a connection one consistent set of options even if a setter runs
    // during its handshake.
    std::lock_guard lk(owner->mu_);
    return owner->opts_;
  }
};

// One connection over NextLayer, a TCP socket or a TLS stream. Pending handlers hold a shared_ptr
// to it, so it lives as long as an operation is outstanding or the sessions map refers to it.
template <class NextLayer>
class Session : public SessionBase, public std::enable_shared_from_this<Session<NextLayer>> {
 public:
  Session(Server::Impl* impl, std::shared_ptr<NextLayer> next, std::string peerSubject)
      : impl_(impl), next_(std::move(next)), peerSubject_(std::move(peerSubject)) {}

  void run() {
    // shared_from_this needs an owning shared_ptr, so a Session must be created with make_shared,
    // as startSession does.
    auto self = this->shared_from_this();
    http::async_read(*next_, buf_, req_, [self](error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void send(std::string text) override {
    // While the 101 is being written, text is queued; before that or after the end of the session
    // it is silently dropped.
    if (!ws_ || (!open && !accepting_)) return;
    out_.push_back({false, std::move(text), 0});
    pump();
  }

  void close(int code, std::string reason) override {
    if (!ws_ || (!open && !accepting_)) return;
    // The close waits in the same queue as text, so frames sent earlier go out first.
    out_.push_back({true, std::move(reason), code});
    pump();
  }

  // Cuts the TCP connection without a WebSocket close frame, so the peer sees an abrupt end.
  // Errors are ignored because the socket may already be down.
  void drop() override {
    error_code ig;
    lowest().shutdown(tcp::socket::shutdown_both, ig);
    lowest().close(ig);
    ended(0);
  }

 private:
  struct Out {
    bool close;
    std::string text;
    int code;
  };

  // The upgrade moves the stream from next_ into ws_, so the socket has to be looked up in
  // whichever holds it now.
  tcp::socket& lowest() { return ws_ ? beast::get_lowest_layer(*ws_) : beast::get_lowest_layer(*next_); }

  void record(HandshakeRecord rec) {
    std::lock_guard lk(impl_->owner->mu_);
    impl_->owner->handshakes_.push_back(std::move(rec));
    impl_->owner->cv_.notify_all();
  }

  void refuse(http::status status, std::string body, HandshakeRecord rec) {
    rec.Status = static_cast<int>(status);
    // Recorded before the response is written, so a waiting test can see the refusal before the
    // client does.
    record(rec);
    // Shared with the handler because the response must outlive the asynchronous write.
    auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
    res->set(http::field::content_type, "text/plain");
    res->body() = std::move(body);
    res->keep_alive(false);
    res->prepare_payload();
    auto self = this->shared_from_this();
    http::async_write(*next_, *res, [self, res](error_code, std::size_t) {
      error_code ig;
      beast::get_lowest_layer(*self->next_).shutdown(tcp::socket::shutdown_both, ig);
      beast::get_lowest_layer(*self->next_).close(ig);
    });
  }

  // Decides the fate of a connection. The checks run in order and the first failure picks the
  // status: not an upgrade, forced refusal, wrong credentials, missing subprotocol. With none
  // failing, the stream becomes a WebSocket.
  void onRequest(error_code ec) {
    if (ec) return;
    auto opts = impl_->options();
    HandshakeRecord rec;
    rec.Path = std::string(req_.target());
    rec.Authorization = std::string(req_[http::field::authorization]);
    rec.RequestedProtocols = std::string(req_[http::field::sec_websocket_protocol]);
    if (!websocket::is_upgrade(req_)) return refuse(http::status::bad_request, "not a websocket upgrade", rec);
    if (opts.RefuseStatus != 0)
      return refuse(static_cast<http::status>(opts.RefuseStatus), opts.RefuseBody, rec);
    if (opts.BasicAuth) {
      std::string want = opts.BasicAuth->first + ":" + opts.BasicAuth->second;
      const std::string prefix = "Basic ";
      // rfind with position 0 is a starts-with test; the scheme must be spelled exactly "Basic ".
      bool ok = rec.Authorization.rfind(prefix, 0) == 0 && base64Decode(rec.Authorization.substr(prefix.size())) == want;
      if (!ok) return refuse(http::status::unauthorized, "invalid credentials", rec);
    }
    if (!opts.Subprotocol.empty() && !listHas(rec.RequestedProtocols, opts.Subprotocol))
      return refuse(http::status::bad_request, "unsupported subprotocol", rec);

    // From here on next_ is moved-from; the refusal path, which writes to it, can no longer be
    // used.
    ws_ = std::make_unique<websocket::stream<NextLayer>>(std::move(*next_));
    std::string proto = opts.Subprotocol;
    ws_->set_option(websocket::stream_base::decorator([proto](websocket::response_type& res) {
      if (!proto.empty()) res.set(http::field::sec_websocket_protocol, proto);
    }));
    // Captures a plain this, since ws_ belongs to the session and a shared_ptr here would form a
    // cycle. Beast calls it during a read, whose handler keeps the session alive.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard lk(impl_->owner->mu_);
      for (auto& s : impl_->owner->sessions_)
        if (s.Id == id) s.PingsReceived++;
      impl_->owner->cv_.notify_all();
    });
    answerPings_ = opts.AnswerPings;
    auto self = this->shared_from_this();
    rec.Status = 101;
    // Addressable before the 101 goes out: the gateway may return from its dial and a test
    // send at once, before this completion has run. What is sent meanwhile waits in out_.
    id = ++impl_->nextId;
    impl_->sessions[id] = self;
    accepting_ = true;
    ws_->async_accept(req_, [self, rec](error_code ec) mutable {
      self->accepting_ = false;
      // A failed accept leaves no handshake record or SessionInfo. The map entry is removed here
      // because ended() does nothing for a session that never opened.
      if (ec) {
        self->out_.clear();
        self->impl_->sessions.erase(self->id);
        return;
      }
      self->record(rec);
      self->open = true;
      {
        // The scope releases the mutex before read() and pump(); a path into ended() locks it
        // again, and it must not be held then.
        std::lock_guard lk(self->impl_->owner->mu_);
        SessionInfo info;
        info.Id = self->id;
        info.Path = rec.Path;
        info.Authorization = rec.Authorization;
        info.RequestedProtocols = rec.RequestedProtocols;
        info.ClientCertSubject = self->peerSubject_;
        info.Open = true;
        self->impl_->owner->sessions_.push_back(info);
        self->impl_->owner->cv_.notify_all();
      }
      self->read();
      // Sends whatever was queued while the 101 was being written.
      self->pump();
    });
  }

  void read() {
    // Beast answers pings only while a read is in progress, so leaving out the read is what keeps
    // them unanswered. Text and close frames go unread as well.
    if (!open || !answerPings_) return;
    auto self = this->shared_from_this();
    ws_->async_read(rbuf_, [self](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ec) {
      // A peer's close frame supplies a code; other errors pass 0, which leaves CloseCode
      // unchanged.
      ended(ec == websocket::error::closed ? ws_->reason().code : 0);
      return;
    }
    std::string text = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    Server::Handler h;
    {
      std::lock_guard lk(impl_->owner->mu_);
      impl_->owner->frames_.push_back({id, text, std::chrono::steady_clock::now()});
      // Copied so that the handler runs without the mutex and may call accessors such as Frames().
      // It runs on the io thread, so it should return replies rather than call Send, which would
      // wait for that same thread until its timeout.
      h = impl_->owner->handler_;
      impl_->owner->cv_.notify_all();
    }
    if (h) {
      for (auto& reply : h(id, text)) send(std::move(reply));
    }
    {
      std::lock_guard lk(impl_->owner->mu_);
      // Read again after each message, so switching pings off takes effect once the next text
      // frame has arrived; the read already pending still answers them.
      answerPings_ = impl_->owner->opts_.AnswerPings;
    }
    read();
  }

  // Starts the next queued write. Beast allows one write at a time, so writing_ blocks a second
  // one until the handler clears it and calls pump() again.
  void pump() {
    if (writing_ || out_.empty() || !open) return;
    writing_ = true;
    auto self = this->shared_from_this();
    // Moved to shared storage because async_write reads the text until its handler runs.
    auto item = std::make_shared<Out>(std::move(out_.front()));
    out_.pop_front();
    if (item->close) {
      websocket::close_reason r(static_cast<std::uint16_t>(item->code));
      r.reason = item->text;
      ws_->async_close(r, [self](error_code) {
        self->writing_ = false;
        self->ended(0);
      });
      return;
    }
    ws_->text(true);
    ws_->async_write(net::buffer(item->text), [self, item](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->ended(0);
      self->pump();
    });
  }

  // Marks the session finished exactly once. After drop(), for example, the aborted read calls
  // this again and returns at the open check. Callers must hold a shared_ptr, since erasing the
  // map entry can release the last other reference.
  void ended(int closeCode) {
    if (!open) return;
    open = false;
    out_.clear();
    impl_->sessions.erase(id);
    std::lock_guard lk(impl_->owner->mu_);
    for (auto& s : impl_->owner->sessions_) {
      if (s.Id == id) {
        s.Open = false;
        if (closeCode != 0) s.CloseCode = closeCode;
      }
    }
    impl_->owner->cv_.notify_all();
  }

  Server::Impl* impl_;
  std::shared_ptr<NextLayer> next_;
  std::string peerSubject_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  std::unique_ptr<websocket::stream<NextLayer>> ws_;
  beast::flat_buffer rbuf_;
  std::deque<Out> out_;
  bool writing_ = false;
  bool accepting_ = false;  // the 101 is being written
  // The io thread's own copy of the option, refreshed between messages.
  bool answerPings_ = true;
};

// Takes one connection and then calls itself for the next, without waiting for the TLS handshake,
// so a slow client does not hold up others. An error, such as the acceptor being closed by Stop(),
// ends the loop.
void Server::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket sock) {
    if (ec) return;
    if (tls) {
      auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(sock), *tls);
      stream->async_handshake(ssl::stream_base::server, [this, stream](error_code hec) {
        if (hec) return;
        std::string subject;
        // Returns a new reference, hence the X509_free, or null when the client sent no
        // certificate, which leaves the subject empty.
        if (X509* peer = SSL_get1_peer_certificate(stream->native_handle())) {
          char buf[512];
          X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
          subject = buf;
          X509_free(peer);
        }
        startSession(stream, subject);
      });
    } else {
      startSession(std::make_shared<tcp::socket>(std::move(sock)), "");
    }
    accept();
  });
}

template <class Stream>
void Server::Impl::startSession(std::shared_ptr<Stream> stream, std::string peerSubject) {
  // No pointer is kept here; the handler that run() registers keeps the session alive.
  std::make_shared<Session<Stream>>(this, std::move(stream), std::move(peerSubject))->run();
}

Server::Server(ServerOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>(this)) {}

Server::~Server() { Stop(); }

void Server::Start() {
  if (opts_.TLS) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(opts_.CertPEM));
    impl_->tls->use_private_key(net::buffer(opts_.KeyPEM), ssl::context::pem);
    if (!opts_.ClientCAPEM.empty()) {
      impl_->tls->add_certificate_authority(net::buffer(opts_.ClientCAPEM));
      // With a client CA configured, a client without a valid certificate fails the TLS handshake
      // and never reaches Session, so it leaves no handshake record.
      impl_->tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), opts_.ListenPort);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // With ListenPort 0 the system picks a free port, so the real one is read back after binding.
  port_ = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when there is no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// Does nothing before Start() or on a second call, so the destructor can call it regardless. It
// joins the io thread and so must not be called from a handler.
void Server::Stop() {
  if (!impl_->thread.joinable()) return;
  net::post(impl_->ioc, [this] {
    error_code ig;
    impl_->acceptor.close(ig);
    // Iterates over a copy because drop() reaches ended(), which erases from the original map.
    auto sessions = impl_->sessions;
    for (auto& [id, s] : sessions) s->drop();
  });
  // Give the drops a moment to run, then stop whatever is left.
  net::post(impl_->ioc, [this] { impl_->ioc.stop(); });
  impl_->thread.join();
  impl_->sessions.clear();
}

std::string Server::URL() const { return fmt::format("{}://127.0.0.1:{}", opts_.TLS ? "wss" : "ws", port_); }

void Server::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

// Installs a handler, replacing the current one, that turns [2, id, action, payload] into [3, id,
// result]. Frames of another shape, and calls for which the callback returns an empty optional,
// get no reply.
void Server::AnswerCalls(CallAnswer a) {
  SetHandler([a](int, const std::string& frame) -> std::vector<std::string> {
    // The final false makes bad JSON yield a discarded value instead of an exception; is_array()
    // then rejects it.
    auto j = nlohmann::json::parse(frame, nullptr, false);
    if (!j.is_array() || j.size() != 4 || j[0] != 2 || !j[1].is_string() || !j[2].is_string()) return {};
    auto payload = a(j[2].get<std::string>(), j[3]);
    if (!payload) return {};
    return {ResultFrame(j[1].get<std::string>(), *payload)};
  });
}

void Server::SetAnswerPings(bool on) {
  std::lock_guard lk(mu_);
  opts_.AnswerPings = on;
}

// Applies to later handshakes; an empty optional turns the check off.
void Server::SetBasicAuth(std::optional<std::pair<std::string, std::string>> auth) {
  std::lock_guard lk(mu_);
  opts_.BasicAuth = std::move(auth);
}

void Server::SetRefuse(int status, std::string body) {
  std::lock_guard lk(mu_);
  // Status 0 lets connections through again.
  opts_.RefuseStatus = status;
  opts_.RefuseBody = std::move(body);
}

namespace {
// Runs fn on the io thread with the session (newest open one when id is 0) and waits.
bool onSession(Server::Impl* impl, int id, std::function<void(SessionBase&)> fn) {
  // Shared with the posted task, which may finish after the caller has timed out and left.
  auto done = std::make_shared<std::promise<bool>>();
  auto f = done->get_future();
  net::post(impl->ioc, [impl, id, fn, done] {
    std::shared_ptr<SessionBase> s;
    if (id == 0) {
      // Ids only grow and the map is ordered by id, so the last entry is the newest. It may still
      // be completing its 101.
      if (!impl->sessions.empty()) s = impl->sessions.rbegin()->second;
    } else if (auto it = impl->sessions.find(id); it != impl->sessions.end()) {
      s = it->second;
    }
    if (s) fn(*s);
    // True means a session was found, not that the peer received anything.
    done->set_value(s != nullptr);
  });
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
  return f.get();
}
}  // namespace

bool Server::Send(const std::string& frame) { return SendTo(0, frame); }

bool Server::SendTo(int session, const std::string& frame) {
  return onSession(impl_.get(), session, [frame](SessionBase& s) { s.send(frame); });
}

bool Server::Close(int code, const std::string& reason) {
  return onSession(impl_.get(), 0, [code, reason](SessionBase& s) { s.close(code, reason); });
}

bool Server::Drop() {
  return onSession(impl_.get(), 0, [](SessionBase& s) { s.drop(); });
}

std::vector<Frame> Server::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

std::vector<std::string> Server::FrameTexts() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& f : frames_) out.push_back(f.Text);
  return out;
}

std::vector<SessionInfo> Server::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_;
}

std::vector<HandshakeRecord> Server::Handshakes() const {
  std::lock_guard lk(mu_);
  return handshakes_;
}

int Server::OpenSessions() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& s : sessions_) n += s.Open ? 1 : 0;
  return n;
}

bool Server::WaitFor(const std::function<bool()>& pred, Duration timeout) const {
  // The predicate runs without the lock so that it may read frames and sessions through the
  // public accessors; a short wait bounds a notification missed in between.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout evaluates the predicate once.
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
  }
}

bool Server::WaitFrames(size_t n, Duration timeout) const {
  return WaitFor([&] { std::lock_guard lk(mu_); return frames_.size() >= n; }, timeout);
}

bool Server::WaitSessions(size_t n, Duration timeout) const {
  // Counts sessions ever opened, including closed ones, since entries are never removed.
  return WaitFor([&] { std::lock_guard lk(mu_); return sessions_.size() >= n; }, timeout);
}

bool Server::WaitHandshakes(size_t n, Duration timeout) const {
  return WaitFor([&] { std::lock_guard lk(mu_); return handshakes_.size() >= n; }, timeout);
}

bool Server::WaitClosed(Duration timeout) const {
  // Looks at the most recently opened session only, and is true at once if there has been none.
  return WaitFor([&] { std::lock_guard lk(mu_); return sessions_.empty() || !sessions_.back().Open; }, timeout);
}

// An id of "7", action "Ping" and an empty object give [2,"7","Ping",{}], the shape AnswerCalls
// accepts.
std::string CallFrame(const std::string& id, const std::string& action, const nlohmann::json& payload) {
  return nlohmann::json::array({2, id, action, payload}).dump();
}

std::string ResultFrame(const std::string& id, const nlohmann::json& payload) {
  return nlohmann::json::array({3, id, payload}).dump();
}

std::string ErrorFrame(const std::string& id, const std::string& code, const std::string& description,
                       const nlohmann::json& details) {
  return nlohmann::json::array({4, id, code, description, details}).dump();
}

}  // namespace cs
