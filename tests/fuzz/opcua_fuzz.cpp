// The OPC UA client fed by a hostile server: the bytes arrive on a socket as the answers
// to Hello, OpenSecureChannel and two service requests, and are also decoded directly as
// a response body. Every path must end in a result or an error, never in a crash, a hang
// or an unbounded allocation.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "scales/opcua/ua_channel.h"
#include "scales/opcua/ua_services.h"
#include "scales/siwarex/siwarex.h"

using namespace scales::opcua;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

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
