// Plain ws:// connections.
//
// After the handshake the connection runs on the bare socket, without a reactor: the io
// thread blocks in recv and hands whole messages over, and a frame is written by the thread
// that hands it over (the handler's reply goes out from the handler's own thread). A capture
// then costs one recv, one wake-up each way and one send on this side. A small timer thread
// sends the pings, sends close requests and ends the connection at its read deadline; the
// write deadline is the socket's send timeout.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ws/connection_impl.h"
#include "ws/frame.h"

namespace ws::detail {

std::string statusText(unsigned code, beast::string_view reason) {
  std::string r(reason.data(), reason.size());
  if (r.empty()) {
    auto o = beast::http::obsolete_reason(static_cast<beast::http::status>(code));
    r.assign(o.data(), o.size());
  }
  return fmt::format("{} {}", code, r);
}

namespace {

using Clock = std::chrono::steady_clock;

// Beast's own limit, kept so that what was accepted before still is.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::uint32_t kMaxUpgradeHead = 8 * 1024;
constexpr std::uint64_t kMaxRefusalBody = 1024 * 1024;
// How long a close we sent waits for the peer's at most.
constexpr Duration kMaxCloseWait = std::chrono::seconds(1);

std::string encodeBase64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string makeKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  return encodeBase64(raw, sizeof raw);
}

std::string acceptFor(const std::string& key) {
  const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha1(), nullptr);
  return encodeBase64(md, len);
}

// The checks of an upgrade answer, with the error codes (and so the texts) Beast gives.
error_code checkUpgrade(const websocket::response_type& res, const std::string& key) {
  namespace http = beast::http;
  using websocket::error;
  if (res.result() != http::status::switching_protocols) return error::upgrade_declined;
  if (res.version() != 11) return error::bad_http_version;
  auto conn = res.find(http::field::connection);
  if (conn == res.end()) return error::no_connection;
  if (!http::token_list{conn->value()}.exists("upgrade")) return error::no_connection_upgrade;
  auto up = res.find(http::field::upgrade);
  if (up == res.end()) return error::no_upgrade;
  if (!http::token_list{up->value()}.exists("websocket")) return error::no_upgrade_websocket;
  auto acc = res.find(http::field::sec_websocket_accept);
  if (acc == res.end()) return error::no_sec_accept;
  if (acc->value() != acceptFor(key)) return error::bad_sec_accept;
  return {};
}

class PlainConn final : public Conn {
 public:
  PlainConn(int fd, std::string leftover, std::string id, std::string remote) : fd_(fd), pending_(std::move(leftover)) {
    id_ = std::move(id);
    remoteAddr_ = std::move(remote);
    std::random_device rd;
    maskState_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }

  ~PlainConn() override {
    Join();
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void runIo() override {
    if (cfg_.WriteWait > Duration::zero()) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(cfg_.WriteWait).count();
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    armReadDeadline();
    timer_ = std::thread([this] { timerLoop(); });
    readLoop();
  }

  // The writer's thread writes; only the io thread hands its frames to the timer thread, so
  // that it never waits for a slow peer while others wait for it to read.
  void postPump() override {
    if (onIoThread()) {
      wakeTimer([this] { pumpAsked_ = true; });
      return;
    }
    drain();
  }

  void postClose() override {
    wakeTimer([this] { closeAsked_ = true; });
  }

  void postResumeRead() override {
    {
      std::lock_guard lk(readMu_);
      resume_ = true;
    }
    readCv_.notify_one();
  }

  void releaseIo() override {}

 private:
  struct End {
    std::optional<Error> err;
    bool reconnect = true;
    std::vector<Error> reports;
  };

  // --- writing ---

  std::uint32_t nextMask() {
    // splitmix64: the mask only has to be unpredictable to what sits between us and the peer
    std::uint64_t z = (maskState_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint32_t>(z ^ (z >> 31));
  }

  // Sends one frame whole; the caller holds writeMu_.
  std::optional<Error> sendFrame(Opcode op, std::string_view payload) {
    if (writeClosed_) return ioError("write", 0);
    wbuf_.clear();
    AppendClientFrame(wbuf_, op, payload, nextMask());
    const char* p = wbuf_.data();
    std::size_t left = wbuf_.size();
    while (left > 0) {
      ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
      if (n >= 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      return ioError("write", errno);
    }
    // A large frame need not keep its buffer.
    if (wbuf_.capacity() > kReadChunk) std::string().swap(wbuf_);
    return std::nullopt;
  }

  // Writes what waits, in order, on the calling thread. The `written` handlers run with no
  // lock held: they may write again.
  void drain() {
    for (;;) {
      std::optional<OutFrame> f;
      std::optional<Error> err;
      {
        std::lock_guard wl(writeMu_);
        // After our close frame nothing more may follow; the end drops what waits.
        if (writeClosed_ || closeSent_) return;
        f = takeData();
        if (!f) return;
        Log()->Debug("sending data");
        err = sendFrame(Opcode::Text, f->data);
        if (err) writeClosed_ = true;
      }
      if (err) {
        if (f->written) f->written(false);
        if (!ending()) {
          auto e = *err;
          endWith(End{e, true, {Error::Wrap("write failed", e)}});
        }
        return;
      }
      Log()->Debugf("written {} bytes", f->data.size());
      if (f->written) f->written(true);
    }
  }

  // A control frame from the io thread: it never waits for another writer. A pong is left
  // to the timer thread then (only the answer to the latest ping waits: a peer's pings while
  // our write is stuck take no more memory); a close answer is dropped, the connection ends
  // at once anyway.
  void sendControlFromReader(Opcode op, std::string payload) {
    std::unique_lock wl(writeMu_, std::try_to_lock);
    if (!wl.owns_lock()) {
      if (op == Opcode::Pong) wakeTimer([&] { pong_ = std::move(payload); });
      return;
    }
    if (closeSent_) return;
    if (auto err = sendFrame(op, payload)) {
      writeClosed_ = true;
      wl.unlock();
      if (!ending()) endWith(End{*err, true, {Error::Wrap("write failed", *err)}});
    }
  }

  // --- the timer thread: pings, close requests, deadlines ---

  template <class F>
  void wakeTimer(F&& set) {
    {
      std::lock_guard lk(timerMu_);
      set();
    }
    timerCv_.notify_one();
  }

  void timerLoop() {
    std::unique_lock lk(timerMu_);
    const bool pings = cfg_.PingPeriod > Duration::zero();
    auto nextPing = Clock::now() + cfg_.PingPeriod;
    const auto never = Clock::time_point::max();
    auto closeBy = never;  // after our close: the end of the wait for the peer's
    while (!timerStop_) {
      auto now = Clock::now();
      if (closeAsked_) {
        closeAsked_ = false;
        lk.unlock();
        bool sent = sendClose();
        lk.lock();
        if (sent) closeBy = now + std::min<Duration>(cfg_.WriteWait > Duration::zero() ? cfg_.WriteWait : kMaxCloseWait,
                                                     kMaxCloseWait);
        continue;
      }
      if (pumpAsked_) {
        pumpAsked_ = false;
        lk.unlock();
        drain();
        lk.lock();
        continue;
      }
      if (pong_) {
        auto payload = std::move(*pong_);
        pong_.reset();
        lk.unlock();
        sendControl(Opcode::Pong, payload, "write failed");
        lk.lock();
        continue;
      }
      if (now >= closeBy) {
        // The peer did not answer our close: end without it.
        closeBy = never;
        lk.unlock();
        endWith(End{std::nullopt, false, {}});
        lk.lock();
        continue;
      }
      auto deadline = readDeadline();
      if (deadline && now >= *deadline) {
        lk.unlock();
        endWith(End{timeoutError("read"), true, {}});
        lk.lock();
        readDeadlineNs_ = kNoDeadline;
        continue;
      }
      if (pings && now >= nextPing) {
        nextPing += cfg_.PingPeriod;
        if (nextPing <= now) nextPing = now + cfg_.PingPeriod;
        lk.unlock();
        if (sendControl(Opcode::Ping, {}, "failed to send ping message")) Log()->Debug("ping sent");
        lk.lock();
        continue;
      }
      auto wakeAt = closeBy;
      if (pings) wakeAt = std::min(wakeAt, nextPing);
      if (deadline) wakeAt = std::min(wakeAt, *deadline);
      if (wakeAt == never) {
        timerCv_.wait(lk);
      } else {
        timerCv_.wait_until(lk, wakeAt);
      }
    }
  }

  bool sendControl(Opcode op, std::string_view payload, const char* failText) {
    std::optional<Error> err;
    {
      std::lock_guard wl(writeMu_);
      if (writeClosed_ || closeSent_) return false;
      err = sendFrame(op, payload);
      if (err) writeClosed_ = true;
    }
    if (!err) return true;
    if (!ending()) endWith(End{*err, true, {Error::Wrap(failText, *err)}});
    return false;
  }

  bool sendClose() {
    auto c = takeClose();
    if (!c) return false;
    Log()->Debug("closing connection");
    std::optional<Error> err;
    {
      std::lock_guard wl(writeMu_);
      if (writeClosed_ || closeSent_) return false;
      // Marked before it goes out: the peer's answer may be read before send returns.
      closeSent_ = true;
      err = sendFrame(Opcode::Close, ClosePayload(c->code, c->reason));
      if (err) writeClosed_ = true;
    }
    if (err) {
      endWith(End{std::nullopt, false, {Error::Wrap("failed to write close message", *err)}});
      return false;
    }
    return true;
  }

  // --- ending ---

  static constexpr std::int64_t kNoDeadline = INT64_MAX;

  void armReadDeadline() {
    if (cfg_.PongWait <= Duration::zero()) return;
    readDeadlineNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          (Clock::now() + cfg_.PongWait).time_since_epoch())
                          .count();
  }

  std::optional<Clock::time_point> readDeadline() const {
    auto ns = readDeadlineNs_.load();
    if (ns == kNoDeadline) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  }

  bool ending() const { return endSet_.load(); }

  // The first reason to end wins; the socket is shut so that the io thread's recv returns
  // and ends the connection with it.
  void endWith(End e) {
    {
      std::lock_guard lk(readMu_);
      if (endSet_) return;
      end_ = std::move(e);
      endSet_ = true;
    }
    readCv_.notify_one();
    std::lock_guard fl(fdMu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

  // On the io thread only.
  void endConn(End e) {
    {
      std::lock_guard lk(readMu_);
      if (endSet_) {
        e = std::move(end_);
      } else {
        endSet_ = true;
      }
    }
    Log()->Debug("handling forced close signal");
    if (hooks_.onEnding) hooks_.onEnding();
    {
      std::lock_guard fl(fdMu_);
      ::shutdown(fd_, SHUT_RDWR);
    }
    wakeTimer([this] { timerStop_ = true; });
    if (timer_.joinable()) timer_.join();
    {
      // No writer is inside once we hold the write lock, and none enters after.
      std::lock_guard wl(writeMu_);
      writeClosed_ = true;
      std::lock_guard fl(fdMu_);
      ::close(fd_);
      fd_ = -1;
    }
    finish(std::move(e.err), e.reconnect, std::move(e.reports));
  }

  // --- reading ---

  void readLoop() {
    FrameReader frames(kMaxMessage);
    std::string& buf = pending_;  // bytes from pos on are not used yet
    std::size_t pos = 0;
    std::size_t used = buf.size();
    if (buf.size() < kReadChunk) buf.resize(kReadChunk);
    for (;;) {
      if (ending()) return endConn({});
      std::size_t need = 0;
      auto ev = frames.Next(buf.data(), used, pos, need);
      switch (ev.kind) {
        case FrameReader::Event::NeedMore: break;
        case FrameReader::Event::Message:
          if (closeSent_.load()) continue;  // we are closing: what still comes is dropped
          if (!deliver(std::move(ev.data))) {
            std::unique_lock lk(readMu_);
            readCv_.wait(lk, [&] { return resume_ || endSet_; });
            resume_ = false;
          }
          continue;
        case FrameReader::Event::Ping:
          sendControlFromReader(Opcode::Pong, std::move(ev.data));
          continue;
        case FrameReader::Event::Pong:
          Log()->Debug("pong received");
          armReadDeadline();
          continue;
        case FrameReader::Event::Close: {
          if (closeSent_.load()) return endConn(End{std::nullopt, false, {}});
          // Answer with the peer's code, as the peer expects.
          sendControlFromReader(Opcode::Close, ClosePayload(ev.closeCode == 1005 ? 1000 : ev.closeCode, {}));
          auto err = CloseErrorOf(ev.closeCode, ev.data);
          std::vector<Error> reports;
          if (ev.closeCode != 1000 && ev.closeCode != 1001 && ev.closeCode != 1006) {
            reports.push_back(Error::Wrap("read failed", err));
          }
          return endConn(End{err, true, std::move(reports)});
        }
        case FrameReader::Event::Fault:
          sendControlFromReader(Opcode::Close, ClosePayload(CloseCodeFor(ev.fault), {}));
          return endConn(End{Error(fmt::format("read tcp {}: {}", remoteAddr_, FaultText(ev.fault))), true, {}});
      }
      // Make room for the rest of the frame in progress, at the front of the buffer.
      if (pos > 0) {
        std::memmove(buf.data(), buf.data() + pos, used - pos);
        used -= pos;
        pos = 0;
      }
      if (used == 0 && buf.size() > 4 * kReadChunk) {
        // A large message grew the buffer; give the memory back once it is handled.
        buf.resize(kReadChunk);
        buf.shrink_to_fit();
      }
      std::size_t want = std::max(need, used + kReadChunk / 4);
      if (want > buf.size()) buf.resize(std::max(want, std::min(buf.size() * 2, kMaxMessage + 14)));
      ssize_t n = ::recv(fd_, buf.data() + used, buf.size() - used, 0);
      if (n > 0) {
        used += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      const int e = n < 0 ? errno : 0;
      if (ending()) return endConn({});
      if (closeSent_.load()) return endConn(End{std::nullopt, false, {}});
      if (n == 0 || e == ECONNRESET) return endConn(End{CloseErrorOf(1006, "unexpected EOF"), true, {}});
      return endConn(End{ioError("read", e), true, {}});
    }
  }

  Error timeoutError(const char* op) const { return Error(fmt::format("{} tcp {}: i/o timeout", op, remoteAddr_)); }

  Error ioError(const char* op, int e) const {
    if (e == EAGAIN || e == EWOULDBLOCK) return timeoutError(op);
    if (e == 0 || ending()) return Error(fmt::format("{} tcp {}: use of closed network connection", op, remoteAddr_));
    return Error(fmt::format("{} tcp {}: {}", op, remoteAddr_, std::strerror(e)));
  }

  int fd_;
  std::string pending_;  // bytes read with the handshake answer; then the read buffer
  std::uint64_t maskState_ = 0;
  std::thread timer_;

  std::mutex writeMu_;  // one frame at a time on the socket
  std::string wbuf_;
  bool writeClosed_ = false;
  std::atomic<bool> closeSent_{false};

  std::mutex fdMu_;  // shutting down against closing

  std::mutex readMu_;
  std::condition_variable readCv_;
  bool resume_ = false;
  std::atomic<bool> endSet_{false};
  End end_;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  bool timerStop_ = false;
  bool closeAsked_ = false;
  bool pumpAsked_ = false;
  std::optional<std::string> pong_;  // answer to the latest ping, for the timer thread
  std::atomic<std::int64_t> readDeadlineNs_{kNoDeadline};
};

}  // namespace

Result<std::shared_ptr<Conn>> DialPlain(const DialRequest& req) {
  namespace http = beast::http;
  const auto& u = req.url;
  auto ioc = std::make_shared<net::io_context>(1);
  tcp::socket sock(*ioc);
  DialGuard guard(ioc, req.loop, req.dialer.HandshakeTimeout, [] {});
  if (guard.cancelled) return Fail("dial cancelled: client stopped");
  if (auto r = connectTCP(req, *ioc, sock, guard); !r) return Fail(r.error());

  const auto& protos = req.dialer.Subprotocols;
  http::request<http::empty_body> rq;
  rq.method(http::verb::get);
  rq.target(Target(u));
  rq.version(11);
  rq.set(http::field::host, HostHeader(u));
  rq.set(http::field::upgrade, "websocket");
  rq.set(http::field::connection, "upgrade");
  const std::string key = makeKey();
  rq.set(http::field::sec_websocket_key, key);
  rq.set(http::field::sec_websocket_version, "13");
  for (const auto& [k, v] : req.header) rq.set(k, v);
  if (!protos.empty()) rq.set(http::field::sec_websocket_protocol, subprotocolField(protos));

  bool done = false;
  error_code hec;
  http::async_write(sock, rq, [&](error_code ec, std::size_t) {
    hec = ec;
    done = true;
  });
  runUntil(*ioc, done);
  // The answer's head and body are limited: a refusal's body is kept for the error only.
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxUpgradeHead);
  parser.body_limit(kMaxRefusalBody);
  beast::flat_buffer buf;
  if (!hec && !guard.cancelled && !guard.timedOut) {
    done = false;
    http::async_read(sock, buf, parser, [&](error_code ec, std::size_t) {
      hec = ec;
      done = true;
    });
    runUntil(*ioc, done);
  }
  websocket::response_type res = parser.release();
  if (!hec && !guard.cancelled && !guard.timedOut) hec = checkUpgrade(res, key);
  if (auto e = handshakeOutcome(guard, u, hec, res, protos)) return Fail(*e);
  std::string remote;
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) remote = endpointText(ep);
  // From here on the connection reads and writes the socket itself, blocking.
  sock.native_non_blocking(false, ec);
  if (ec) return Fail(fmt::format("websocket handshake with {}: {}", u.Text, ec.message()));
  int fd = sock.release(ec);
  if (ec) return Fail(fmt::format("websocket handshake with {}: {}", u.Text, ec.message()));
  auto leftover = beast::buffers_to_string(buf.data());
  return std::shared_ptr<Conn>(std::make_shared<PlainConn>(fd, std::move(leftover), PathBase(u.Path), std::move(remote)));
}

}  // namespace ws::detail
