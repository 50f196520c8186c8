// The OPC UA client fed by a hostile server: the bytes arrive on a socket as the answers
// to Hello, OpenSecureChannel and two service requests, and are also decoded directly as
// a response body. Every path must end in a result or an error, never in a crash, a hang
// or an unbounded allocation. Decoded as a variant of a type with one encoding per value,
// what the decoder accepts must encode back to the bytes it read.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "scales/opcua/ua_binary.h"
#include "scales/opcua/ua_channel.h"
#include "scales/opcua/ua_services.h"
#include "scales/siwarex/siwarex.h"

using namespace scales::opcua;

namespace {

// Variants whose every value has exactly one encoding: a scalar, or an array without
// dimensions and with a length (not the null array), of numbers, times, status codes,
// GUIDs or byte strings. Left out: Boolean (any non-zero byte is true), strings (null and
// empty read alike), node ids (a longer form than needed is accepted), and whatever holds
// one of these.
bool canonicalVariant(std::string_view in) {
  if (in.empty()) return false;
  const auto mask = static_cast<uint8_t>(in[0]);
  if (mask == 0) return true;  // the null variant
  switch (static_cast<BuiltinType>(mask & 0x3F)) {
    case BuiltinType::SByte:
    case BuiltinType::Byte:
    case BuiltinType::Int16:
    case BuiltinType::UInt16:
    case BuiltinType::Int32:
    case BuiltinType::UInt32:
    case BuiltinType::Int64:
    case BuiltinType::UInt64:
    case BuiltinType::Float:
    case BuiltinType::Double:
    case BuiltinType::DateTime:
    case BuiltinType::Guid:
    case BuiltinType::ByteString:
    case BuiltinType::StatusCode: break;
    default: return false;
  }
  if (mask & 0x40) return false;
  if (!(mask & 0x80)) return true;
  if (in.size() < 5) return false;
  int32_t length = 0;
  std::memcpy(&length, in.data() + 1, 4);  // little endian, as the machines we build for
  return length != -1;
}

void checkRoundTrip(std::string_view in) {
  if (!canonicalVariant(in)) return;
  Decoder d(in);
  const Variant v = d.Value();
  if (!d.Ok()) return;
  Encoder e;
  e.Value(v);
  if (e.Buf() != in.substr(0, d.Pos())) {
    std::fprintf(stderr, "variant of type %d does not encode back to the %zu bytes it was read from\n",
                 static_cast<int>(in[0]) & 0x3F, d.Pos());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  checkRoundTrip(in);

  if (auto r = DecodeResponse(in)) {
    if (auto* read = std::get_if<ReadResponse>(&*r)) {
      for (const auto& dv : read->results) (void)FormatVariant(dv.value);
    }
  }
  (void)ParseNodeId(in);
  (void)scales::siwarex::parseScale(1, in);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  size_t off = 0;
  while (off < in.size()) {
    ssize_t n = send(sv[1], in.data() + off, in.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);  // then end of stream: the client never waits for more

  ChannelOptions o;
  o.connectTimeout = std::chrono::milliseconds(200);
  o.requestTimeout = std::chrono::milliseconds(200);
  auto ch = SecureChannel::OpenOnSocket(sv[0], "opc.tcp://fuzz:4840", ChannelSecurity{}, o);
  if (ch) {
    RequestHeader h;
    (void)(*ch)->Request(EncodeGetEndpointsRequest(h, "opc.tcp://fuzz:4840"));
    (void)(*ch)->Request(EncodeReadRequest(h, NodeId::Numeric(1, 5), kAttributeValue, 0, TimestampsToReturn::Both));
  }
  close(sv[1]);
  return 0;
}
