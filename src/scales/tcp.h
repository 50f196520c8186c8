#pragma once
// TCP links to scales: a connection with deadlines, the command writer, the frame reader that
// keeps what follows a frame's end for the next read, the flush and the field decoder.
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/console.h"
#include "common/error.h"

struct addrinfo;

namespace scales {

using Clock = std::chrono::steady_clock;

// A frame is a few dozen bytes; a terminal that streams without ever sending the frame's
// end fails at this length instead of growing the frame until the read time-out.
inline constexpr size_t kMaxFrameBytes = 4096;
common::Error FrameTooLong();

// Attached to errors of deadlines that passed.
struct TimeoutDetail : common::ErrorDetail {};
bool IsTimeout(const common::Error& e);

// Resolves host and port for a stream connection by the deadline. Literal addresses are
// answered at once; a name is looked up on a thread of its own, so a resolver that waits for
// its own time-outs cannot stretch a 1 s probe or a 5 s connect (the thread is left to end
// by itself). Past the deadline the error carries TimeoutDetail.
common::Result<std::shared_ptr<addrinfo>> LookupHost(const std::string& host, const std::string& port, int flags,
                                                     Clock::time_point deadline);

// Sends all of data on a non-blocking socket. `room` waits until the socket takes more bytes
// (or fails); a failed send becomes sendError(errno).
common::Status SendAll(int fd, std::string_view data, const std::function<common::Status()>& room,
                       const std::function<common::Error(int)>& sendError);

// An open TCP connection; closed when destroyed.
class Conn {
 public:
  // Connects to host:port within the time-out, name lookup included.
  static common::Result<Conn> Dial(const std::string& host, const std::string& port, std::chrono::nanoseconds timeout,
                                   bool keepAlive = true);

  Conn() = default;
  Conn(Conn&& o) noexcept : fd_(o.fd_), peer_(std::move(o.peer_)), pending_(std::move(o.pending_)) { o.fd_ = -1; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  // Up to n bytes, waiting until the deadline; 0 means the peer closed the stream.
  common::Result<size_t> Read(char* buf, size_t n, Clock::time_point deadline);
  // Like Read, but the bytes stay for the next Read.
  common::Result<size_t> Peek(char* buf, size_t n, Clock::time_point deadline);
  // Hands the arriving bytes to `take` one at a time until it says the frame is complete or
  // the peer closes. Bytes after the completing one stay unread, as if read byte by byte.
  common::Status ReadFrame(Clock::time_point deadline, const std::function<bool(char)>& take);
  // A frame from the start byte to the stop byte, both kept; bytes before the start are dropped.
  // What came before the peer closed counts as the frame. Fails with FrameTooLong() past
  // kMaxFrameBytes.
  common::Status ReadBetween(Clock::time_point deadline, char startByte, char stopByte, std::string& frame);
  // All bytes in one write, waiting at most until the deadline for room.
  common::Status Write(std::string_view data, Clock::time_point deadline);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Peer() const { return peer_; }

 private:
  Conn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}
  common::Result<size_t> receive(char* buf, size_t n, Clock::time_point deadline, int flags);
  int fd_ = -1;
  std::string peer_;
  std::string pending_;  // read from the socket, not yet taken: what followed the last frame
};

// A field of a reading record positioned in the frame. `start` and `len` are the texts of
// the record's table; a field without both is left alone.
struct UnsupportedField {
  std::string_view kind;
};
struct FrameField {
  std::string_view name;
  std::string_view start;
  std::string_view len;
  std::variant<std::int64_t*, double*, std::string*, UnsupportedField> target;
};

// Fills the fields from the frame in table order; stops at the first error.
common::Status ParseFields(std::string_view frame, std::span<const FrameField> fields);

// The connection of one request and the last frame read on it.
class TCP {
 public:
  std::unique_ptr<Conn> Connection;  // may be absent
  std::string FrameContent;          // start and stop bytes included
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(5);

  // Sends the command, followed by CR LF unless it already ends with them, in one write.
  common::Status ProtocolCommandWriter(std::string command);
  // The next frame from startByte to stopByte (both kept); end of stream completes it early.
  common::Result<std::string> ProtocolReader(std::chrono::nanoseconds timeout, char startByte, char stopByte);
  // Drops what the scale sends within the window; no error when the window just ends.
  common::Status FlushTCPBuffer(std::chrono::nanoseconds window = std::chrono::milliseconds(10));

  // Fills a reading record that lists its positioned fields in FrameFields().
  template <class R>
  common::Status ParseTo(R& record) const {
    auto fields = record.FrameFields();
    return ParseFields(FrameContent, fields);
  }
};

// The frame in double quotes, control and non-ASCII bytes as backslash escapes.
std::string QuoteFrame(std::string_view s);

}  // namespace scales
