#pragma once
// The one WebSocket session of both schemes, on Beast, templated over the stream under the
// WebSocket layer: TcpSocket for ws://, ssl::stream<TcpSocket> for wss://. The two differ only
// in the dial (connection_plain.cpp, connection_tls.cpp); framing, masking, UTF-8 checks and
// the close handshake are Beast's, the deadlines, pings, error texts and close codes are here.
// Included by those two translation units only: Beast is compiled nowhere else.
#include <algorithm>
#include <array>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "ws/connection.h"

namespace ws::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Largest message accepted (Beast's default, stated so that it stays).
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

inline std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The TCP socket under a connection. Its own type so that the end of the closing handshake
// (async_teardown below, found by argument-dependent lookup) is ours: Beast's waits for the
// peer to close the TCP connection (and on TLS for its close_notify) without a time limit.
class TcpSocket : public tcp::socket {
 public:
  using tcp::socket::socket;
  // How long the end of a closing handshake waits for the peer's end of the TCP connection.
  Duration teardownLimit = std::chrono::seconds(10);
};

// The end of a closing handshake, after both Close frames: shut our side (the FIN follows
// our Close frame), read what the peer still sends until its FIN, for at most
// teardownLimit, then close. RFC 6455 7.1.1 lets the client close after a reasonable wait.
template <class Handler>
void async_teardown(beast::role_type, TcpSocket& s, Handler&& handler) {
  using H = std::decay_t<Handler>;
  struct Op {
    TcpSocket& s;
    H h;
    net::steady_timer timer;
    std::array<char, 2048> buf{};
    bool done = false;
    Op(TcpSocket& sock, H&& hd) : s(sock), h(std::move(hd)), timer(sock.get_executor()) {}
  };
  auto op = std::make_shared<Op>(s, H(std::forward<Handler>(handler)));
  error_code ig;
  s.shutdown(tcp::socket::shutdown_send, ig);
  auto finish = [](const std::shared_ptr<Op>& o) {
    if (o->done) return;
    o->done = true;
    o->timer.cancel();
    error_code ig2;
    o->s.close(ig2);
    net::post(o->s.get_executor(), beast::bind_front_handler(std::move(o->h), error_code{}));
  };
  if (s.teardownLimit > Duration::zero()) {
    op->timer.expires_after(s.teardownLimit);
    op->timer.async_wait([op](error_code ec) {
      if (ec || op->done) return;
      error_code ig2;
      op->s.cancel(ig2);
    });
  }
  struct Reader {
    std::shared_ptr<Op> op;
    decltype(finish) fin;
    void operator()(error_code ec, std::size_t) {
      if (ec || op->done) return fin(op);
      op->s.async_read_some(net::buffer(op->buf), std::move(*this));
    }
  };
  s.async_read_some(net::buffer(op->buf), Reader{op, finish});
}

// The streams sit on a bare socket: the connection keeps its own deadlines, and a timed
// stream layer under the WebSocket would double the code the compiler has to generate.
inline tcp::socket& rawSocket(tcp::socket& s) { return s; }

// One established connection: NextLayer is TcpSocket or ssl::stream<TcpSocket>.
// Everything below runs on the connection's io thread, except what Conn hands over.
template <class NextLayer>
class ConnImpl final : public Conn {
 public:
  // No extension is offered, so none can be negotiated (and no inflate code is compiled).
  using WsStream = websocket::stream<NextLayer, false>;

  ConnImpl(std::shared_ptr<net::io_context> ioc, std::unique_ptr<WsStream> ws, std::shared_ptr<void> keep,
           std::string id, std::string remote, std::optional<TLSConnectionState> tls)
      : ioc_(std::move(ioc)),
        keep_(std::move(keep)),
        ws_(std::move(ws)),
        guard_(net::make_work_guard(*ioc_)),
        pingTimer_(*ioc_),
        readDeadline_(*ioc_),
        writeDeadline_(*ioc_),
        closeDeadline_(*ioc_) {
    id_ = std::move(id);
    remoteAddr_ = std::move(remote);
    tls_ = std::move(tls);
  }

  ~ConnImpl() override {
    Join();
    // Handlers still queued refer to this object; drop them before the members go.
    ws_.reset();
  }

  // The options of the stream, on the io thread before its first operation.
  void prepare() {
    ws_->text(true);
    ws_->auto_fragment(false);
    ws_->read_message_max(kMaxMessage);
    ws_->secure_prng(true);  // masking keys from a cryptographic generator (RFC 6455 10.3)
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        Log()->Debug("pong received");
        armReadDeadline();
      } else if (kind == websocket::frame_type::close) {
        // Beast answers it as soon as no frame of ours is half written; the answer and the
        // end of the TCP connection get WriteWait.
        peerClosed_ = true;
        armCloseDeadline();
      }
    });
    beast::get_lowest_layer(*ws_).teardownLimit = closeLimit(cfg_);
  }

 protected:
  void runIo() override {
    prepare();
    net::post(*ioc_, [this] {
      armReadDeadline();
      startRead();
      if (cfg_.PingPeriod > Duration::zero()) {
        pingTimer_.expires_after(cfg_.PingPeriod);
        pingTimer_.async_wait([this](error_code ec) { onPingTick(ec); });
      }
      pump();
    });
    ioc_->run();
  }

  void postPump() override {
    if (onIoThread()) {
      pump();
      return;
    }
    net::post(*ioc_, [self = shared_from_this(), this] { pump(); });
  }

  void postResumeRead() override {
    net::post(*ioc_, [self = shared_from_this(), this] {
      readHeld_ = false;
      startRead();
    });
  }

  void releaseIo() override {
    net::post(*ioc_, [self = shared_from_this(), this] { guard_.reset(); });
  }

 private:
  static Duration closeLimit(const ClientTimeoutConfig& cfg) {
    return cfg.WriteWait > Duration::zero() ? cfg.WriteWait : std::chrono::seconds(10);
  }

  // Reading never stops while connected (unless the inbox is full), so pongs move the
  // read deadline and answers reach their callers while a handler runs.
  void startRead() {
    if (ended_ || readPending_ || readHeld_ || closing_) return;
    if (readTimedOut_) return endRead(timeoutError("read"));
    readPending_ = true;
    ws_->async_read(rbuf_, [this](error_code ec, std::size_t) {
      readPending_ = false;
      if (ended_) return;
      if (ec) {
        // Our close or a write that ran out of time ends the connection from its own
        // completion: the read failed only because of it.
        if (closing_ || writeTimedOut_) return;
        return endRead(readError(ec));
      }
      std::string s = beast::buffers_to_string(rbuf_.data());
      rbuf_.consume(rbuf_.size());
      if (!deliver(std::move(s))) {
        readHeld_ = true;
        return;
      }
      startRead();
    });
  }

  // A failed read ends the connection; only unexpected close codes are reported.
  void endRead(const Error& err) {
    std::vector<Error> reports;
    auto* ce = err.As<CloseError>();
    if (ce != nullptr && ce->Code != 1000 && ce->Code != 1001 && ce->Code != 1006) {
      reports.push_back(Error::Wrap("read failed", err));
    }
    Log()->Debug("handling forced close signal");
    endConn(err, true, std::move(reports));
  }

  // Writes one thing at a time: a close request first, then data in order, then a due ping.
  void pump() {
    if (busy_ || ended_ || closing_) return;
    if (auto c = takeClose()) {
      doClose(*c);
    } else if (peerClosed_) {
      return;  // Beast answers the peer's close; nothing of ours may follow it
    } else if (auto d = takeData()) {
      doWrite(std::move(*d));
    } else if (pingDue_) {
      pingDue_ = false;
      doPing();
    }
  }

  void doWrite(OutFrame frame) {
    busy_ = true;
    Log()->Debug("sending data");
    auto f = std::make_shared<OutFrame>(std::move(frame));
    armWriteDeadline();
    ws_->async_write(net::buffer(f->data), [this, f](error_code ec, std::size_t) {
      busy_ = false;
      const bool timedOut = writeTimedOut_;
      if (ended_ || ec) {
        if (f->written) f->written(false);
        if (ended_) return;
        if (abortedByReadDeadline(ec, timedOut)) return endConn(timeoutError("read"), true, {});
        if (!timedOut && peerClosed_) return;  // the read ends it with the peer's close
        auto err = ioError("write", ec, timedOut);
        endConn(err, true, {Error::Wrap("write failed", err)});
        return;
      }
      Log()->Debugf("written {} bytes", f->data.size());
      if (f->written) f->written(true);
      pump();
    });
  }

  void doPing() {
    busy_ = true;
    armWriteDeadline();
    ws_->async_ping({}, [this](error_code ec) {
      busy_ = false;
      const bool timedOut = writeTimedOut_;
      if (ended_) return;
      if (ec) {
        if (abortedByReadDeadline(ec, timedOut)) return endConn(timeoutError("read"), true, {});
        if (!timedOut && peerClosed_) return;
        auto err = ioError("write", ec, timedOut);
        endConn(err, true, {Error::Wrap("failed to send ping message", err)});
        return;
      }
      Log()->Debug("ping sent");
      pump();
    });
  }

  // Our close: the frame, then the peer's close, then the end of the TCP connection, all
  // within WriteWait. Nothing is written after it.
  void doClose(const CloseRequest& c) {
    busy_ = true;
    closing_ = true;
    Log()->Debug("closing connection");
    armWriteDeadline();
    websocket::close_reason reason(static_cast<std::uint16_t>(c.code));
    reason.reason = c.reason;
    ws_->async_close(reason, [this](error_code ec) {
      busy_ = false;
      const bool timedOut = writeTimedOut_;
      if (ended_) return;
      std::vector<Error> reports;
      // Once the peer's close was read the handshake is done, whatever became of the end of
      // the TCP connection (or the peer's close came first and Beast answered it).
      if (ec && ec != websocket::error::closed && !peerClosed_) {
        reports.push_back(Error::Wrap("failed to write close message", ioError("write", ec, timedOut)));
      }
      endConn(std::nullopt, false, std::move(reports));
    });
  }

  void onPingTick(error_code ec) {
    if (ec || ended_) return;
    pingDue_ = true;
    pingTimer_.expires_at(pingTimer_.expiry() + cfg_.PingPeriod);
    pingTimer_.async_wait([this](error_code e) { onPingTick(e); });
    pump();
  }

  void endConn(std::optional<Error> err, bool reconnect, std::vector<Error> reports) {
    ended_ = true;
    pingTimer_.cancel();
    readDeadline_.cancel();
    writeDeadline_.cancel();
    closeDeadline_.cancel();
    if (hooks_.onEnding) hooks_.onEnding();
    error_code ig;
    auto& sock = rawSocket(beast::get_lowest_layer(*ws_));
    sock.shutdown(tcp::socket::shutdown_both, ig);
    sock.close(ig);
    finish(std::move(err), reconnect, std::move(reports));
  }

  // The read deadline is moved only here: at the start and by every pong.
  void armReadDeadline() {
    if (cfg_.PongWait <= Duration::zero() || ended_) return;
    readDeadline_.expires_after(cfg_.PongWait);
    readDeadline_.async_wait([this](error_code ec) {
      if (ec || ended_) return;
      readTimedOut_ = true;
      if (readPending_ || busy_) {
        error_code ig;
        rawSocket(beast::get_lowest_layer(*ws_)).cancel(ig);
      } else {
        endRead(timeoutError("read"));
      }
    });
  }

  // After the peer's close: its answer and the end of the connection get WriteWait.
  void armCloseDeadline() {
    if (ended_) return;
    closeDeadline_.expires_after(closeLimit(cfg_));
    closeDeadline_.async_wait([this](error_code ec) {
      if (ec || ended_) return;
      error_code ig;
      rawSocket(beast::get_lowest_layer(*ws_)).cancel(ig);
    });
  }

  // A deadline per frame: now + WriteWait when its write starts. One timer watches every
  // write: a write notes when it started, and the timer, running while writes go on, checks
  // the write in progress when it fires; frames in quick succession cost no timer updates.
  void armWriteDeadline() {
    writeTimedOut_ = false;
    if (cfg_.WriteWait <= Duration::zero()) return;
    writeStarted_ = std::chrono::steady_clock::now();
    if (!writeWatched_) watchWrite(cfg_.WriteWait);
  }

  void watchWrite(Duration after) {
    writeWatched_ = true;
    writeDeadline_.expires_after(after);
    writeDeadline_.async_wait([this](error_code ec) {
      writeWatched_ = false;
      if (ec || ended_ || !busy_) return;  // idle: the next write starts the watch again
      auto due = writeStarted_ + cfg_.WriteWait;
      auto now = std::chrono::steady_clock::now();
      if (now < due) return watchWrite(due - now);
      writeTimedOut_ = true;
      error_code ig;
      rawSocket(beast::get_lowest_layer(*ws_)).cancel(ig);
    });
  }

  // The read deadline cancels every operation on the socket; a write caught by it
  // is not a write failure of its own.
  bool abortedByReadDeadline(error_code ec, bool writeTimedOut) const {
    return !writeTimedOut && readTimedOut_ && ec == net::error::operation_aborted;
  }

  Error timeoutError(const char* op) const { return Error(fmt::format("{} tcp {}: i/o timeout", op, remoteAddr_)); }

  Error ioError(const char* op, error_code ec, bool timedOut) const {
    if (timedOut) return timeoutError(op);
    if (ended_ || ec == net::error::operation_aborted || ec == net::error::bad_descriptor)
      return Error(fmt::format("{} tcp {}: use of closed network connection", op, remoteAddr_));
    return Error(fmt::format("{} tcp {}: {}", op, remoteAddr_, ec.message()));
  }

  Error readError(error_code ec) const {
    if (readTimedOut_) return timeoutError("read");
    // The peer's close frame was read (and answered, or its answer ran out of time).
    if (ec == websocket::error::closed || peerClosed_) {
      const auto& r = ws_->reason();
      // An empty close frame carries no code: RFC 6455 7.1.5 names that 1005.
      int code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
      return CloseErrorOf(code, std::string(r.reason.data(), r.reason.size()));
    }
    if (!ended_ && (ec == net::error::eof || ec == net::error::connection_reset ||
                    std::string_view(ec.category().name()) == "asio.ssl.stream")) {
      return CloseErrorOf(1006, "unexpected EOF");
    }
    return ioError("read", ec, false);
  }

  std::shared_ptr<net::io_context> ioc_;
  std::shared_ptr<void> keep_;  // what the stream relies on (the TLS context)
  std::unique_ptr<WsStream> ws_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  net::steady_timer pingTimer_, readDeadline_, writeDeadline_, closeDeadline_;
  beast::flat_buffer rbuf_;

  // Touched only on the io thread.
  bool busy_ = false;
  bool ended_ = false;
  bool closing_ = false;     // our close is under way
  bool peerClosed_ = false;  // the peer's close frame was read
  bool pingDue_ = false;
  bool readPending_ = false;
  bool readHeld_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool writeWatched_ = false;
  std::chrono::steady_clock::time_point writeStarted_;
};

// Runs the io context on the dialing thread until `done`.
inline void runUntil(net::io_context& ioc, const bool& done) {
  while (!done) {
    if (ioc.run_one() == 0) ioc.restart();
  }
}

// Name resolution cannot be interrupted once it runs, so it runs on a thread of its own
// that the dial may abandon (at its time limit or on Stop); the thread ends with the
// lookup and its result is then dropped.
struct ResolveState {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  bool ready = false;  // touched only on the dialing thread
};

inline void resolveDetached(const std::shared_ptr<net::io_context>& ioc, const std::shared_ptr<ResolveState>& st,
                            std::string host, std::string port) {
  std::weak_ptr<net::io_context> wio = ioc;
  std::thread([wio, st, host = std::move(host), port = std::move(port)] {
    net::io_context io;
    tcp::resolver r(io);
    error_code ec;
    auto res = r.resolve(host, port, ec);
    std::vector<tcp::endpoint> eps;
    if (!ec) {
      for (const auto& e : res) eps.push_back(e.endpoint());
    }
    if (auto target = wio.lock()) {
      net::post(*target, [st, eps = std::move(eps), ec]() mutable {
        st->endpoints = std::move(eps);
        st->ec = ec;
        st->ready = true;
      });
    }
  }).detach();
}

// Limits a dial to the handshake timeout and lets Stop cancel a dial of the
// reconnection loop. abort() closes whatever is open, failing the pending step.
struct DialGuard {
  std::shared_ptr<net::io_context> ioc;
  net::steady_timer timer;
  std::shared_ptr<LoopToken> loop;
  std::shared_ptr<std::function<void()>> abort;  // runs on the io context
  bool timedOut = false;
  bool cancelled = false;

  DialGuard(std::shared_ptr<net::io_context> c, std::shared_ptr<LoopToken> l, Duration limit,
            std::function<void()> abortFn)
      : ioc(std::move(c)), timer(*ioc), loop(std::move(l)),
        abort(std::make_shared<std::function<void()>>(std::move(abortFn))) {
    if (limit > Duration::zero()) {
      timer.expires_after(limit);
      std::weak_ptr<std::function<void()>> w = abort;
      timer.async_wait([this, w](error_code ec) {
        auto a = w.lock();
        if (ec || !a) return;
        timedOut = true;
        (*a)();
      });
    }
    if (loop) {
      std::weak_ptr<std::function<void()>> w = abort;
      std::weak_ptr<net::io_context> wio = ioc;
      bool* cancelledFlag = &cancelled;
      std::unique_lock lk(loop->mu);
      if (loop->closed) {
        cancelled = true;
      } else {
        loop->cancelDial = [w, wio, cancelledFlag] {
          auto io = wio.lock();
          if (!io) return;
          net::post(*io, [w, cancelledFlag] {
            if (auto a = w.lock()) {
              *cancelledFlag = true;
              (*a)();
            }
          });
        };
      }
    }
  }
  ~DialGuard() {
    if (loop) {
      std::lock_guard lk(loop->mu);
      loop->cancelDial = nullptr;
    }
    abort.reset();
    timer.cancel();
  }
};

std::string statusText(unsigned code, beast::string_view reason);

// The Sec-WebSocket-Protocol value that asks for these subprotocols.
inline std::string subprotocolField(const std::vector<std::string>& protos) {
  std::string joined;
  for (const auto& p : protos) joined += (joined.empty() ? "" : ", ") + p;
  return joined;
}

// What ends a dial after the upgrade request: the dial's own limits, a refusal (with the
// server's answer), a failed check of the answer, or what Beast lets through and RFC 6455 4.1
// says a client must refuse: a subprotocol or an extension it did not ask for.
inline std::optional<Error> handshakeOutcome(const DialGuard& guard, const URL& u, error_code hec,
                                             const websocket::response_type& res,
                                             const std::vector<std::string>& protos) {
  if (guard.cancelled) return Error("dial cancelled: client stopped");
  if (guard.timedOut) return Error(fmt::format("dial {}: handshake timed out", u.Text));
  if (hec == websocket::error::upgrade_declined) {
    HttpConnectionError he;
    he.Message = hec.message();
    he.HttpCode = static_cast<int>(res.result_int());
    he.HttpStatus = statusText(res.result_int(), res.reason());
    he.Details = res.body();
    return Error::WithDetail(he.Text(), he);
  }
  if (hec) return Error(fmt::format("websocket handshake with {}: {}", u.Text, hec.message()));
  auto chosen = std::string(res[beast::http::field::sec_websocket_protocol]);
  if (!chosen.empty() && std::find(protos.begin(), protos.end(), chosen) == protos.end()) {
    return Error(fmt::format("websocket: server selected subprotocol \"{}\" that was not requested", chosen));
  }
  // We offer no extension, so any in the answer is one we did not ask for.
  for (const auto& f : res) {
    if (f.name() == beast::http::field::sec_websocket_extensions && !f.value().empty()) {
      return Error(fmt::format("websocket: server selected extension \"{}\" that was not requested",
                               std::string(f.value())));
    }
  }
  return std::nullopt;
}

// Dial steps after the TCP (and TLS) connection: the WebSocket handshake.
template <class NextLayer>
Result<std::shared_ptr<Conn>> finishDial(const DialRequest& req, std::shared_ptr<net::io_context> ioc,
                                         std::unique_ptr<websocket::stream<NextLayer, false>> ws, DialGuard& guard,
                                         std::shared_ptr<void> keep, std::optional<TLSConnectionState> tls) {
  const auto& u = req.url;
  auto header = req.header;
  auto protos = req.dialer.Subprotocols;
  ws->set_option(websocket::stream_base::decorator([header, protos](websocket::request_type& r) {
    for (const auto& [k, v] : header) r.set(k, v);
    if (!protos.empty()) r.set(beast::http::field::sec_websocket_protocol, subprotocolField(protos));
  }));
  *guard.abort = [&ws] {
    error_code ig;
    rawSocket(beast::get_lowest_layer(*ws)).close(ig);
  };
  websocket::response_type res;
  bool done = false;
  error_code hec;
  ws->async_handshake(res, HostHeader(u), Target(u), [&](error_code ec) {
    hec = ec;
    done = true;
  });
  runUntil(*ioc, done);
  if (auto e = handshakeOutcome(guard, u, hec, res, protos)) {
    error_code ig;
    rawSocket(beast::get_lowest_layer(*ws)).close(ig);
    return Fail(*e);
  }
  std::string remote;
  {
    error_code ec;
    auto ep = rawSocket(beast::get_lowest_layer(*ws)).remote_endpoint(ec);
    if (!ec) remote = endpointText(ep);
  }
  auto conn = std::make_shared<ConnImpl<NextLayer>>(ioc, std::move(ws), std::move(keep), PathBase(u.Path),
                                                    std::move(remote), std::move(tls));
  return std::shared_ptr<Conn>(conn);
}

// TCP connect shared by both kinds.
template <class Lowest>
Result<void> connectTCP(const DialRequest& req, net::io_context& ioc, Lowest& lowest, DialGuard& guard) {
  const auto& u = req.url;
  std::string port = u.Port.empty() ? (u.Scheme == "wss" ? "443" : "80") : u.Port;
  std::vector<tcp::endpoint> endpoints;
  error_code rec;
  error_code ipErr;
  auto ip = net::ip::make_address(u.Host, ipErr);
  unsigned long portNum = 0;
  try {
    portNum = std::stoul(port);
  } catch (const std::exception&) {
    portNum = 65536;
  }
  if (!ipErr && portNum <= 65535) {
    endpoints.emplace_back(ip, static_cast<unsigned short>(portNum));
  } else {
    auto st = std::make_shared<ResolveState>();
    bool done = false;
    *guard.abort = [&done] { done = true; };  // stop waiting; the lookup ends on its own
    resolveDetached(guard.ioc, st, u.Host, port);
    while (!done && !st->ready) {
      if (ioc.run_one() == 0) ioc.restart();
    }
    rec = st->ready ? st->ec : error_code(net::error::operation_aborted);
    endpoints = st->endpoints;
  }
  std::string hostPort = u.Host.find(':') != std::string::npos ? "[" + u.Host + "]:" + port : u.Host + ":" + port;
  auto stopped = [&]() -> std::optional<Error> {
    if (guard.cancelled) return Error("dial cancelled: client stopped");
    if (guard.timedOut) return Error(fmt::format("dial tcp {}: i/o timeout", hostPort));
    return std::nullopt;
  };
  if (auto e = stopped()) return Fail(*e);
  if (rec) return Fail(fmt::format("dial tcp {}: {}", hostPort, rec.message()));
  bool done = false;
  error_code cec;
  *guard.abort = [&lowest] {
    error_code ig;
    rawSocket(lowest).close(ig);
  };
  net::async_connect(rawSocket(lowest), endpoints, [&](error_code ec, const tcp::endpoint&) {
    cec = ec;
    done = true;
  });
  runUntil(ioc, done);
  if (auto e = stopped()) return Fail(*e);
  if (cec) return Fail(fmt::format("dial tcp {}: connect: {}", hostPort, cec.message()));
  return {};
}

}  // namespace ws::detail
