#pragma once
// WebSocket frames as a client sees them: masked frames out, unmasked frames in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ws::detail {

enum class Opcode : std::uint8_t { Cont = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Appends one whole (FIN) frame, masked with `mask`.
void AppendClientFrame(std::string& out, Opcode op, std::string_view payload, std::uint32_t mask);
// The payload of a close frame: the code, then the reason cut to what a control frame holds.
std::string ClosePayload(int code, std::string_view reason);

bool ValidUTF8(std::string_view s);

// What went wrong in the peer's frames, with the close code the peer is told.
enum class FrameFault {
  None,
  BadOpcode,         // 1002
  BadReservedBits,   // 1002
  BadMaskedFrame,    // 1002: a server must not mask
  BadControlFragment,
  BadControlSize,
  BadContinuation,   // continuation without a message
  BadDataFrame,      // new message while one is unfinished
  BadSize,           // length not in its shortest form
  MessageTooBig,     // 1009
  BadPayload,        // text that is not UTF-8: 1007
  BadCloseSize,
  BadCloseCode,
  BadClosePayload,
};
int CloseCodeFor(FrameFault f);
// The text the transport has always given for the fault.
std::string FaultText(FrameFault f);

// Splits the bytes of the peer into messages and control frames. Fragments are joined; a
// message is handed out whole.
class FrameReader {
 public:
  explicit FrameReader(std::size_t maxMessage) : max_(maxMessage) {}

  struct Event {
    enum Kind { NeedMore, Message, Ping, Pong, Close, Fault } kind = NeedMore;
    std::string data;            // message or ping/pong payload; close reason
    int closeCode = 0;           // 1005 when the close frame carried none
    FrameFault fault = FrameFault::None;
  };

  // Looks at `buf` from `pos` on; moves `pos` past what it used. NeedMore asks for bytes.
  // `need`, on NeedMore, is how many bytes the frame in progress needs in all (0: unknown).
  Event Next(const char* buf, std::size_t len, std::size_t& pos, std::size_t& need);

 private:
  std::size_t max_;
  bool inMessage_ = false;
  Opcode msgOp_ = Opcode::Text;
  std::string msg_;
};

}  // namespace ws::detail
