/*
 * Connects and shakes hands on the constructing thread, then leaves the WebSocket to one thread
 * that reads a call, queries the terminal and writes the result before it reads again. That thread
 * ends at the first error, and the mutex lets other threads read the recorded cause. Stop() sets
 * the stopping flag before it shuts the socket down, so the read error this provokes is not taken
 * for a failure.
 */
#include "baseline_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace roundtrip {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// One exchange as the Rhewa driver does it: its own connection, the command, every byte up
// to ETX CR LF, close. Reads what is there unless asked for byte reads: how the driver reads
// is part of what the benchmark weighs.
std::string askTerminal(std::uint16_t port, bool byteReads) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("scale socket: ") + std::strerror(errno));
  // Closes the socket on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error(std::string("scale connect: ") + std::strerror(errno));
  static const char kCommand[] = "<FP0>";
  // The size less one leaves out the terminating zero, so five bytes go out. MSG_NOSIGNAL makes a
  // closed connection an error here instead of a SIGPIPE that would end the process.
  if (::send(fd, kCommand, sizeof kCommand - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kCommand - 1))
    throw std::runtime_error(std::string("scale write: ") + std::strerror(errno));
  std::string frame;
  char buf[256];
  // The length test comes first: with fewer than three bytes, size() - 3 would wrap round and
  // compare() would throw.
  while (frame.size() < 3 || frame.compare(frame.size() - 3, 3, "\x03\r\n") != 0) {
    ssize_t n = ::recv(fd, buf, byteReads ? 1 : sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("scale read: ") + std::strerror(errno));
    // Zero bytes means the terminal closed the connection; without this the loop would never end.
    if (n == 0) throw std::runtime_error("scale closed before the end of the frame");
    frame.append(buf, static_cast<size_t>(n));
  }
  return frame;
}

// The id of a call frame [2,"id",...]; empty when the text is not a call.
std::string callId(const std::string& frame) {
  // The prefix is four characters long, so the id starts at index 4: in [2,"17",...] the closing
  // quote is at 6 and substr(4, 2) gives 17.
  if (frame.rfind("[2,\"", 0) != 0) return "";
  auto end = frame.find('"', 4);
  return end == std::string::npos ? "" : frame.substr(4, end - 4);
}

}  // namespace

struct BaselinePeer::Impl {
  PeerOptions o;
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Zero until run() has stored its thread id; ThreadId() waits for that.
  std::atomic<int> tid{0};
  mutable std::mutex mu;
  std::string failure;

  void fail(const std::string& why) {
    if (stopping) return;
    std::lock_guard lk(mu);
    // Keeps the first cause; later ones do not overwrite it.
    if (failure.empty()) failure = why;
  }

  void run() {
    tid = static_cast<int>(::gettid());
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      // read() appends to the buffer, so the previous message must go first, or callId() would
      // find the old id again.
      buf.consume(buf.size());
      ws.read(buf, ec);
      if (ec) {
        // A completed WebSocket close is a normal end and is not recorded.
        if (ec != websocket::error::closed) fail("baseline read: " + ec.message());
        return;
      }
      std::string id = callId(beast::buffers_to_string(buf.data()));
      if (id.empty()) continue;  // answers to calls of its own: it makes none
      try {
        // Only the wait for the whole frame matters; its text is dropped and the answer carries a
        // fixed weight.
        askTerminal(o.scalePort, o.byteReads);
      } catch (const std::exception& e) {
        fail(e.what());
        return;
      }
      std::string answer = "[3,\"" + id +
                           "\",{\"status\":\"Accepted\",\"processValue\":[{\"timestamp\":\"2026-01-01T00:00:00Z\","
                           "\"sampledValue\":[{\"value\":\"1234.00\",\"measurand\":\"weight\"},"
                           "{\"value\":\"1\",\"measurand\":\"seqNumber\"}]}]}]";
      ws.text(true);
      ws.write(net::buffer(answer), ec);
      if (ec) {
        fail("baseline write: " + ec.message());
        return;
      }
    }
  }
};

BaselinePeer::BaselinePeer(const PeerOptions& o) : impl_(std::make_unique<Impl>()) {
  impl_->o = o;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), o.csPort);
  impl_->ws.next_layer().connect(ep);
  std::string proto = o.subprotocol;
  impl_->ws.set_option(websocket::stream_base::decorator(
      [proto](websocket::request_type& req) { req.set(http::field::sec_websocket_protocol, proto); }));
  impl_->ws.handshake("127.0.0.1:" + std::to_string(o.csPort), o.path);
  // Started last, so a failed connect or handshake throws with no thread to join. The raw pointer
  // stays valid because the destructor joins before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

BaselinePeer::~BaselinePeer() { Stop(); }

void BaselinePeer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop().
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  // A blocked read returns once the socket is shut down; the OS allows that from any thread.
  ::shutdown(impl_->ws.next_layer().native_handle(), SHUT_RDWR);
  impl_->thread.join();
  beast::error_code ig;
  // Closed only after the join, so the descriptor is not released while the thread may still use
  // it.
  impl_->ws.next_layer().close(ig);
}

int BaselinePeer::ThreadId() const {
  while (impl_->tid == 0) std::this_thread::yield();
  return impl_->tid;
}

std::string BaselinePeer::Failure() const {
  std::lock_guard lk(impl_->mu);
  return impl_->failure;
}

}  // namespace roundtrip
