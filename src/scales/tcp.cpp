/*
 * Carries bytes between the scale drivers and a non-blocking TCP socket, with waits bounded by
 * absolute deadlines. Dial resolves and connects; reads then pass through receive, which tries the
 * socket first and polls when it is empty. Bytes that arrive behind a frame's end are kept in
 * pending_ and handed out before the socket is read again, so Read, Peek and the frame readers
 * share one stream position. The TCP class adds command endings, logging and the last frame, which
 * ParseFields cuts into typed fields. Passed deadlines carry TimeoutDetail, so callers test
 * IsTimeout rather than the message.
 */
#include "scales/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/dial.h"
#include "common/hex.h"
#include "common/sys_error.h"
#include "logging/log.h"
#include "scales/numbers.h"

namespace scales {

namespace {

common::Error timeoutError(std::string text) { return common::Error::WithDetail(std::move(text), TimeoutDetail{}); }

// The time left, split for ppoll: 1.5 s becomes 1 s and 500000000 ns. A passed deadline gives
// zero, because ppoll rejects a negative time.
timespec remaining(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// Waits for the event until the deadline: 1 ready, 0 deadline passed, -1 error (errno set).
int waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // A ppoll that runs out returns 0 and falls through to the next round, where this check ends
    // the wait.
    if (Clock::now() >= deadline) return 0;
    pollfd p{fd, events, 0};
    timespec ts = remaining(deadline);
    int r = ::ppoll(&p, 1, &ts, nullptr);
    // The next round computes the remaining time afresh, so repeated signals cannot stretch the
    // wait.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // An error or hang-up on the socket also counts as ready; the recv or send that follows
    // reports what happened.
    if (r > 0) return 1;
  }
}

// An IPv6 literal needs brackets to keep its colons apart from the port: "::1" and "80" give
// "[::1]:80". The result serves as peer name and in messages; the lookup takes host and port
// separately.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return host + ":" + port;
}

}  // namespace

bool IsTimeout(const common::Error& e) { return e.As<TimeoutDetail>() != nullptr; }

common::Error FrameTooLong() {
  return common::Errorf("frame longer than {} bytes without its end", kMaxFrameBytes);
}

// The old descriptor is closed first, or it would leak. Without the self check, assigning a
// connection to itself would close it. The source gives up its descriptor so that its destructor
// does not close the one moved here.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    peer_ = std::move(o.peer_);
    pending_ = std::move(o.pending_);
    o.fd_ = -1;
  }
  return *this;
}

// Leftover bytes are dropped too, so a Read after Close fails instead of returning old data.
// Setting fd_ to -1 makes a second call, such as the destructor's, do nothing.
void Conn::Close() {
  pending_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

common::Result<std::shared_ptr<addrinfo>> LookupHost(const std::string& host, const std::string& port, int flags,
                                                     Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first try accepts numeric addresses alone and so does not wait for a name server.
  // EAI_NONAME then means the host is not a literal, and the threaded lookup follows; other codes
  // are final.
  hints.ai_flags = flags | AI_NUMERICHOST;
  const char* node = host.empty() ? nullptr : host.c_str();
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(node, port.c_str(), &hints, &res);
  if (rc == 0) return std::shared_ptr<addrinfo>(res, &::freeaddrinfo);
  if (rc != EAI_NONAME) return common::Fail(common::Errorf("lookup {}: {}", host, ::gai_strerror(rc)));

  // Shared by the caller and the lookup thread, and freed by whichever lets go last. If the caller
  // has timed out, the destructor releases the address list that arrives late.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res) ::freeaddrinfo(res);
    }
  };
  auto l = std::make_shared<Lookup>();
  hints.ai_flags = flags;
  // Host, port and hints are captured as copies because the thread can outlive this call and the
  // caller's strings.
  std::thread([l, host, port, hints] {
    logging::RunTask("scale address lookup", [&] {
      addrinfo* r = nullptr;
      int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
      std::lock_guard lk(l->mu);
      l->rc = code;
      l->res = r;
      l->done = true;
      l->cv.notify_all();
    });
  }).detach();
  std::unique_lock lk(l->mu);
  // The predicate covers a lookup that finished before the wait began as well as spurious
  // wake-ups.
  if (!l->cv.wait_until(lk, deadline, [&] { return l->done; }))
    return common::Fail(timeoutError(fmt::format("lookup {}: i/o timeout", host)));
  if (l->rc != 0) return common::Fail(common::Errorf("lookup {}: {}", host, ::gai_strerror(l->rc)));
  // Taking the pointer out leaves null behind, so ~Lookup does not free the list a second time.
  addrinfo* got = std::exchange(l->res, nullptr);
  return std::shared_ptr<addrinfo>(got, &::freeaddrinfo);
}

common::Result<Conn> Conn::Dial(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout,
                                bool keepAlive) {
  const std::string addr = joinHostPort(host, port);
  // One deadline spans lookup and connect: with a 5 s time-out, a lookup of 2 s leaves 3 s for
  // connecting.
  const auto deadline = Clock::now() + timeout;
  if (port.empty()) return common::Fail(common::Errorf("dial tcp {}: missing port in address", addr));
  auto res = LookupHost(host, port, 0, deadline);
  if (!res) {
    auto e = common::Errorf("dial tcp {}: {}", addr, res.error().Text());
    // The new message is built from the text alone, so the time-out mark has to be attached again
    // for IsTimeout to see it.
    return common::Fail(IsTimeout(res.error()) ? timeoutError(e.Text()) : e);
  }

  common::DialOptions o;
  o.stopAtTimeout = true;
  const common::Dialed d = common::DialTCP(res->get(), deadline, o);
  if (!d.Ok()) {
    switch (d.failure.step) {
      case common::DialFailure::Step::Timeout:
      case common::DialFailure::Step::Cancelled:
        return common::Fail(timeoutError(fmt::format("dial tcp {}: i/o timeout", addr)));
      case common::DialFailure::Step::Socket:
        return common::Fail(common::Errorf("dial tcp {}: socket: {}", addr, common::ErrnoText(d.failure.err)));
      case common::DialFailure::Step::Connect:
        return common::Fail(common::Errorf("dial tcp {}: connect: {}", addr, common::ErrnoText(d.failure.err)));
      case common::DialFailure::Step::NoAddress: break;
    }
    return common::Fail(common::Errorf("dial tcp {}: no address", addr));
  }
  // TCP_NODELAY sends short commands at once instead of holding them back to be merged. The
  // results of both calls are ignored: a refused option does not fail the dial.
  int on = 1;
  ::setsockopt(d.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Off is the socket's default: no call needed for it.
  if (keepAlive) ::setsockopt(d.fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return Conn(d.fd, addr);
}

common::Result<size_t> Conn::Read(char* buf, size_t n, Clock::time_point deadline) {
  // Leftovers are returned without waiting and without looking at the deadline. The count may be
  // below n even if the socket holds more: 3 pending bytes give 3.
  if (!pending_.empty()) {
    size_t k = std::min(n, pending_.size());
    pending_.copy(buf, k);
    pending_.erase(0, k);
    return k;
  }
  return receive(buf, n, deadline, 0);
}

common::Result<size_t> Conn::Peek(char* buf, size_t n, Clock::time_point deadline) {
  if (pending_.empty()) return receive(buf, n, deadline, MSG_PEEK);
  // What a frame read left over comes first, then whatever else the socket already holds.
  size_t k = std::min(n, pending_.size());
  pending_.copy(buf, k);
  // Bytes are already in hand, so this recv is a bonus: finding nothing or failing is no error
  // here, and a lasting socket error shows up in a later read.
  if (k < n && fd_ >= 0) {
    ssize_t more = ::recv(fd_, buf + k, n - k, MSG_PEEK);
    if (more > 0) k += static_cast<size_t>(more);
  }
  return k;
}

common::Result<size_t> Conn::receive(char* buf, size_t n, Clock::time_point deadline, int flags) {
  if (fd_ < 0) return common::Fail("read tcp: use of closed network connection");
  while (true) {
    // Checked before each recv, so a peer that never stops sending cannot keep a caller such as
    // FlushTCPBuffer looping past its deadline.
    if (Clock::now() >= deadline) return common::Fail(timeoutError(fmt::format("read tcp {}: i/o timeout", peer_)));
    // Read before waiting: a terminal sends its frame in one piece, so it is usually there.
    ssize_t got = ::recv(fd_, buf, n, flags);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // EAGAIN means that nothing has arrived yet and leads to the wait below. After a successful
    // wait the loop calls recv again, which may still find nothing.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return common::Fail(common::Errorf("read tcp {}: {}", peer_, common::ErrnoText(errno)));
    int w = waitFor(fd_, POLLIN, deadline);
    if (w == 0) return common::Fail(timeoutError(fmt::format("read tcp {}: i/o timeout", peer_)));
    if (w < 0) return common::Fail(common::Errorf("read tcp {}: {}", peer_, common::ErrnoText(errno)));
  }
}

common::Status Conn::ReadFrame(Clock::time_point deadline, const std::function<bool(char)>& take) {
  // One read takes whatever has arrived; bytes past the completing one wait in pending_ for
  // the next read on this connection, as if the frame had been read byte by byte.
  char buf[512];
  while (true) {
    if (pending_.empty()) {
      auto n = receive(buf, sizeof buf, deadline, 0);
      if (!n) return common::Fail(n.error());
      // A close is reported as success even in mid-frame, so callers must check whether their
      // frame is complete.
      if (*n == 0) return {};  // the peer closed
      pending_.assign(buf, *n);
    }
    // Counts the completing byte as well: with "A", CR, "B" pending and CR as the end, used
    // becomes 2 and "B" stays for the next read.
    size_t used = 0;
    bool complete = false;
    while (used < pending_.size() && !complete) complete = take(pending_[used++]);
    pending_.erase(0, used);
    if (complete) return {};
  }
}

// The frame is appended to and its whole size is measured against the limit, so callers pass an
// empty string.
common::Status Conn::ReadBetween(Clock::time_point deadline, char startByte, char stopByte, std::string& frame) {
  bool started = false, tooLong = false;
  auto st = ReadFrame(deadline, [&](char c) {
    if (!started) {
      if (c == startByte) {
        started = true;
        frame += c;
      }
      return false;
    }
    frame += c;
    // The stop byte is tested before the length, so a frame of exactly 4096 bytes that ends with
    // it is accepted. Without it, the 4096th byte ends the read as too long.
    if (c == stopByte) return true;
    tooLong = frame.size() >= kMaxFrameBytes;
    return tooLong;
  });
  // The callback stops ReadFrame by returning true in both cases; tooLong tells the overlong frame
  // from a complete one.
  if (st && tooLong) return common::Fail(FrameTooLong());
  return st;
}

// A send may take part of the data, so off advances by what was accepted and the rest follows. On
// failure some bytes may already have gone out.
common::Status SendAll(int fd, std::string_view data, const std::function<common::Status()>& room,
                       const std::function<common::Error(int)>& sendError) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = room(); !st) return st;
      continue;
    }
    return common::Fail(sendError(errno));
  }
  return {};
}

common::Status Conn::Write(std::string_view data, Clock::time_point deadline) {
  if (fd_ < 0) return common::Fail("write tcp: use of closed network connection");
  auto failed = [&](int err) { return common::Errorf("write tcp {}: {}", peer_, common::ErrnoText(err)); };
  return SendAll(
      fd_, data,
      [&]() -> common::Status {
        // The deadline is consulted just when the socket's buffer is full; data that fits at once
        // is sent without looking at it.
        int w = waitFor(fd_, POLLOUT, deadline);
        if (w == 0) return common::Fail(timeoutError(fmt::format("write tcp {}: i/o timeout", peer_)));
        if (w < 0) return common::Fail(failed(errno));
        return {};
      },
      failed);
}

// With start "1" and len "6", the frame "N  12.5" yields "  12.5", trimmed to 12.5. Fields ahead
// of a failing one have already been written, so a record is complete only on success.
common::Status ParseFields(std::string_view frame, std::span<const FrameField> fields) {
  for (const auto& f : fields) {
    // One empty text is enough to skip the field, and its target keeps its value.
    if (f.start.empty() || f.len.empty()) continue;
    auto start = ParseInt(f.start);
    if (!start || *start < 0)
      return common::Fail(common::Errorf("invalid 'start' tag for field {}: {}", f.name,
                                         start ? "must not be negative" : start.error().Text()));
    auto len = ParseInt(f.len);
    if (!len || *len < 0)
      return common::Fail(common::Errorf("invalid 'len' tag for field {}: {}", f.name,
                                         len ? "must not be negative" : len.error().Text()));
    // Both values are non-negative here, so the unsigned sum cannot wrap. The check also keeps
    // substr from starting past the frame's end, which would throw.
    if (static_cast<std::uint64_t>(*start) + static_cast<std::uint64_t>(*len) > frame.size())
      return common::Fail(common::Errorf("input string too short for field {}", f.name));
    std::string_view text = TrimSpace(frame.substr(static_cast<size_t>(*start), static_cast<size_t>(*len)));
    if (auto p = std::get_if<std::int64_t*>(&f.target)) {
      auto v = ParseInt(text);
      if (!v) return common::Fail(common::Errorf("error parsing field {} as int: {}", f.name, v.error().Text()));
      **p = *v;
    } else if (auto p = std::get_if<double*>(&f.target)) {
      auto v = ParseFloat(text);
      if (!v) return common::Fail(common::Errorf("error parsing field {} as float64: {}", f.name, v.error().Text()));
      **p = *v;
    } else if (auto p = std::get_if<std::string*>(&f.target)) {
      **p = std::string(text);
    } else {
      // Reached after the range check, so an unsupported field with an empty start or len is
      // skipped rather than reported.
      return common::Fail(common::Errorf("unsupported field type {} for field {}", std::get<UnsupportedField>(f.target).kind,
                                         f.name));
    }
  }
  return {};
}

common::Status TCP::ProtocolCommandWriter(std::string command) {
  // The length test comes first because size() - 2 would wrap for a shorter command and make
  // compare throw.
  if (command.size() < 2 || command.compare(command.size() - 2, 2, "\r\n") != 0) command += "\r\n";
  if (!Connection) return common::Fail("connection is nil");
  return Connection->Write(command, Clock::now() + WriteTimeout);
}

common::Result<std::string> TCP::ProtocolReader(std::chrono::nanoseconds timeout, char startByte, char stopByte) {
  const auto deadline = Clock::now() + timeout;
  if (!Connection) {
    common::Error cause("connection is nil");
    logging::Plainf("Error while reading: {}", cause.Text());
    return common::Fail(common::Error::Wrapped("failed to read frame", cause));
  }
  std::string frame;
  auto st = Connection->ReadBetween(deadline, startByte, stopByte, frame);
  if (!st) {
    // A time-out is returned without a log line; other failures are logged and wrapped with their
    // cause.
    if (IsTimeout(st.error())) return common::Fail(timeoutError("tcp reading timed out"));
    logging::Plainf("Error while reading: {}", st.error().Text());
    return common::Fail(common::Error::Wrapped("failed to read frame", st.error()));
  }
  common::PrintLine(QuoteFrame(frame) + "\n" + common::HexText(frame) + "\n");
  // Stored for ParseTo. A failed read leaves the previous frame here, so decode only after a
  // success.
  FrameContent = frame;
  return frame;
}

// The window limits the whole flush, not a single read. Read hands out pending_ first, so
// leftovers of the last frame are dropped as well.
common::Status TCP::FlushTCPBuffer(std::chrono::nanoseconds window) {
  if (!Connection) return common::Fail("connection is nil");
  const auto deadline = Clock::now() + window;
  char buf[1024];
  while (true) {
    auto n = Connection->Read(buf, sizeof buf, deadline);
    if (!n) {
      // Running into the deadline is the normal way out; a closed peer is an error.
      if (IsTimeout(n.error())) return {};
      return common::Fail(n.error());
    }
    if (*n == 0) return common::Fail("EOF");
  }
}

std::string QuoteFrame(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits
  // rather than as negative numbers. The bytes 02 31 0D come out as "\x021\r".
  for (unsigned char c : s) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace scales
