/*
 * Encodes and decodes WebSocket frames in memory, with no I/O of its own. Outgoing frames are
 * appended to a buffer of the caller, so several can be gathered for one write; the body of a
 * close frame comes from ClosePayload. Incoming bytes stay in the caller's buffer, and
 * FrameReader::Next returns one event per call, keeping only the state of a fragmented message
 * between calls. After a Fault event, CloseCodeFor gives the code for the peer and FaultText the
 * text for the local error.
 */
#include "ws/frame.h"

#include <cstring>

#include <boost/beast/websocket/error.hpp>

namespace ws::detail {

void AppendClientFrame(std::string& out, Opcode op, std::string_view payload, std::uint32_t mask) {
  const std::size_t n = payload.size();
  const std::size_t start = out.size();
  // Two fixed bytes and the four of the mask key. A payload of 200 bytes needs two more for its
  // length, so head is 8 and out grows by 208.
  std::size_t head = 2 + 4;
  if (n >= 65536) {
    head += 8;
  } else if (n >= 126) {
    head += 2;
  }
  // This may move the buffer, so payload must not point into out.
  out.resize(start + head + n);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  *p++ = static_cast<unsigned char>(0x80 | static_cast<unsigned>(op));
  if (n >= 65536) {
    *p++ = 0x80 | 127;
    // The length goes out with its highest byte first. The cast keeps the shift by up to 56 bits
    // valid where size_t has only 32.
    for (int i = 7; i >= 0; i--) *p++ = static_cast<unsigned char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  } else if (n >= 126) {
    *p++ = 0x80 | 126;
    *p++ = static_cast<unsigned char>(n >> 8);
    *p++ = static_cast<unsigned char>(n & 0xff);
  } else {
    *p++ = static_cast<unsigned char>(0x80 | n);
  }
  unsigned char key[4] = {static_cast<unsigned char>(mask >> 24), static_cast<unsigned char>(mask >> 16),
                          static_cast<unsigned char>(mask >> 8), static_cast<unsigned char>(mask)};
  std::memcpy(p, key, 4);
  p += 4;
  const auto* src = reinterpret_cast<const unsigned char*>(payload.data());
  for (std::size_t i = 0; i < n; i++) p[i] = src[i] ^ key[i & 3];
}

std::string ClosePayload(int code, std::string_view reason) {
  std::string out;
  // Highest byte first: 1000 becomes 03 E8.
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  // A control frame holds at most 125 bytes, and the code has taken two of them.
  out.append(reason.substr(0, 123));
  return out;
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      // Copied with memcpy because p need not be aligned. The mask tests the top bit of all eight
      // bytes at once, so byte order does not matter.
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned c = *p;
    if (c < 0x80) {
      p++;
      continue;
    }
    int len;
    // lo and hi bound the second byte, which is where overlong forms, surrogates and values above
    // U+10FFFF show. E0 80 80 fails because 80 is below A0, and F4 90 fails because 90 is above
    // 8F.
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // The lead byte and its len followers must all be there; a character cut off at the end is
    // invalid.
    if (end - p <= len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= len; i++) {
      if ((p[i] & 0xc0) != 0x80) return false;
    }
    p += len + 1;
  }
  return true;
}

int CloseCodeFor(FrameFault f) {
  switch (f) {
    case FrameFault::MessageTooBig: return 1009;
    case FrameFault::BadPayload:
    case FrameFault::BadClosePayload: return 1007;
    default: return 1002;
  }
}

// Takes the messages of Beast's own error codes, so a fault found here reads like one reported by
// a Beast stream.
std::string FaultText(FrameFault f) {
  namespace we = boost::beast::websocket;
  we::error e = we::error::bad_opcode;
  switch (f) {
    case FrameFault::None: return {};
    case FrameFault::BadOpcode: e = we::error::bad_opcode; break;
    case FrameFault::BadReservedBits: e = we::error::bad_reserved_bits; break;
    case FrameFault::BadMaskedFrame: e = we::error::bad_masked_frame; break;
    case FrameFault::BadControlFragment: e = we::error::bad_control_fragment; break;
    case FrameFault::BadControlSize: e = we::error::bad_control_size; break;
    case FrameFault::BadContinuation: e = we::error::bad_continuation; break;
    case FrameFault::BadDataFrame: e = we::error::bad_data_frame; break;
    case FrameFault::BadSize: e = we::error::bad_size; break;
    case FrameFault::MessageTooBig: e = we::error::message_too_big; break;
    case FrameFault::BadPayload: e = we::error::bad_frame_payload; break;
    case FrameFault::BadCloseSize: e = we::error::bad_close_size; break;
    case FrameFault::BadCloseCode: e = we::error::bad_close_code; break;
    case FrameFault::BadClosePayload: e = we::error::bad_close_payload; break;
  }
  return we::make_error_code(e).message();
}

namespace {

// 1005 and 1006 are for local reporting and may not be sent in a frame; 1015, also of that kind,
// falls to the upper limit.
bool validCloseCode(int c) {
  if (c >= 3000 && c <= 4999) return true;
  if (c < 1000 || c > 1014) return false;
  return c != 1004 && c != 1005 && c != 1006;
}

}  // namespace

// pos must not exceed len. It moves only once a whole frame is in the buffer, so after NeedMore
// the caller keeps the bytes from pos on, adds more and calls again; the header is then parsed
// afresh. The loop goes round only after a fragment that does not finish its message.
FrameReader::Event FrameReader::Next(const char* buf, std::size_t len, std::size_t& pos, std::size_t& need) {
  Event ev;
  auto fault = [&](FrameFault f) {
    ev.kind = Event::Fault;
    ev.fault = f;
    return ev;
  };
  for (;;) {
    need = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(buf + pos);
    const std::size_t avail = len - pos;
    if (avail < 2) return ev;
    const bool fin = (b[0] & 0x80) != 0;
    const unsigned rsv = b[0] & 0x70;
    const auto op = static_cast<Opcode>(b[0] & 0x0f);
    const bool masked = (b[1] & 0x80) != 0;
    std::uint64_t n = b[1] & 0x7f;
    const bool control = (static_cast<unsigned>(op) & 0x8) != 0;
    switch (op) {
      case Opcode::Text:
      case Opcode::Binary:
        if (inMessage_) return fault(FrameFault::BadDataFrame);
        break;
      case Opcode::Cont:
        if (!inMessage_) return fault(FrameFault::BadContinuation);
        break;
      case Opcode::Close:
      case Opcode::Ping:
      case Opcode::Pong:
        if (!fin) return fault(FrameFault::BadControlFragment);
        // n is still the 7-bit field here. The markers 126 and 127 for longer lengths are above
        // 125 too, so no extended length has to be read.
        if (n > 125) return fault(FrameFault::BadControlSize);
        break;
      default:
        return fault(FrameFault::BadOpcode);
    }
    if (rsv != 0) return fault(FrameFault::BadReservedBits);
    if (masked) return fault(FrameFault::BadMaskedFrame);
    std::size_t head = 2;
    if (n == 126) {
      if (avail < 4) return ev;
      n = (std::uint64_t{b[2]} << 8) | b[3];
      if (n < 126) return fault(FrameFault::BadSize);
      head = 4;
    } else if (n == 127) {
      if (avail < 10) return ev;
      n = 0;
      for (int i = 0; i < 8; i++) n = (n << 8) | b[2 + i];
      if (n < 65536) return fault(FrameFault::BadSize);
      head = 10;
    }
    // Written as a subtraction because adding n could overflow; the first test keeps max_ - n from
    // wrapping. With max_ 1000 and 900 bytes joined, a fragment of 200 fails, as 900 > 800. Coming
    // before need is set, it keeps the caller from buffering a frame that would be refused.
    if (!control && (n > max_ || msg_.size() > max_ - n)) return fault(FrameFault::MessageTooBig);
    if (avail < head + n) {
      need = head + static_cast<std::size_t>(n);
      return ev;
    }
    std::string_view payload(buf + pos + head, static_cast<std::size_t>(n));
    pos += head + static_cast<std::size_t>(n);
    if (control) {
      if (op == Opcode::Ping || op == Opcode::Pong) {
        ev.kind = op == Opcode::Ping ? Event::Ping : Event::Pong;
        ev.data.assign(payload);
        return ev;
      }
      // An empty payload is allowed and gives 1005, but a single byte cannot hold a code.
      if (payload.size() == 1) return fault(FrameFault::BadCloseSize);
      ev.closeCode = 1005;
      if (payload.size() >= 2) {
        ev.closeCode = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
        if (!validCloseCode(ev.closeCode)) return fault(FrameFault::BadCloseCode);
        payload.remove_prefix(2);
        if (!ValidUTF8(payload)) return fault(FrameFault::BadClosePayload);
        ev.data.assign(payload);
      }
      ev.kind = Event::Close;
      return ev;
    }
    if (op != Opcode::Cont) {
      msgOp_ = op;
      inMessage_ = true;
      if (fin) {
        // The common case: one frame, one message, no joining.
        inMessage_ = false;
        if (msgOp_ == Opcode::Text && !ValidUTF8(payload)) return fault(FrameFault::BadPayload);
        ev.kind = Event::Message;
        ev.data.assign(payload);
        return ev;
      }
      msg_.assign(payload);
      continue;
    }
    msg_.append(payload);
    if (!fin) continue;
    inMessage_ = false;
    // Checked on the joined text, since a character may be split between two fragments.
    if (msgOp_ == Opcode::Text && !ValidUTF8(msg_)) return fault(FrameFault::BadPayload);
    ev.kind = Event::Message;
    ev.data = std::move(msg_);
    // A moved-from string has no defined content; the size test above counts on msg_ being empty
    // between messages.
    msg_.clear();
    return ev;
  }
}

}  // namespace ws::detail
