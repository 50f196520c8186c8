/*
 * Plays the server side of an OPC UA TCP connection so that tests can script exact, even wrong,
 * answers. A background thread accepts one connection at a time on a loopback port and hands it to
 * the script as a Peer. The script reads chunks, takes the request id from them and passes it to
 * OpenResponse or Msg, which wrap a body in headers and send it. Only unsecured channels are
 * spoken, and the sequence number runs on across both kinds of answer.
 */
#include "fake_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace opcuatest {

using scales::opcua::Decoder;
using scales::opcua::Encoder;

namespace {

// Gathers exactly n bytes, as one recv may return fewer. The five seconds apply to each wait, not
// to the whole; a timeout, error or closed connection gives false.
bool readFull(int fd, char* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t r = recv(fd, buf + off, n - off, 0);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

ClientChunk Peer::Read() {
  char hdr[8];
  if (!readFull(fd_, hdr, 8)) return {};
  ClientChunk c;
  c.type.assign(hdr, 3);
  c.chunkType = hdr[3];
  uint32_t size = 0;
  for (int i = 0; i < 4; i++) size |= uint32_t(uint8_t(hdr[4 + i])) << (8 * i);
  // The size counts the 8 header bytes, so a smaller one would make size - 8 wrap around. The
  // upper bound of 1 MiB limits the allocation.
  if (size < 8 || size > (1u << 20)) return {};
  std::string rest(size - 8, '\0');
  if (!readFull(fd_, rest.data(), rest.size())) return {};
  Decoder d(rest);
  if (c.type == "OPN") {
    d.U32();
    c.policy = d.String();
    d.Bytes();
    d.Bytes();
  } else if (c.type == "MSG" || c.type == "CLO") {
    d.U32();
    d.U32();
  } else {
    // Other types, such as the Hello, carry no channel or sequence header, so the whole rest is
    // the body and the request id is left unset.
    c.body = rest;
    return c;
  }
  d.U32();  // sequence number
  c.requestId = d.U32();
  c.body = rest.substr(d.Pos());
  return c;
}

// MSG_NOSIGNAL keeps a client that has already gone from ending the test process with SIGPIPE.
void Peer::Send(const std::string& bytes) { (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::string ChunkBytes(const std::string& type, char chunkType, const std::string& payload) {
  Encoder e;
  e.Raw(type);
  e.U8(static_cast<uint8_t>(chunkType));
  // A payload of 28 bytes is announced as 36, since the header counts itself.
  e.U32(static_cast<uint32_t>(payload.size() + 8));
  e.Raw(payload);
  return e.Buf();
}

// Only shuts the connection down; the server thread still owns the descriptor and closes it after
// the script.
void Peer::Close() { shutdown(fd_, SHUT_RDWR); }

void Peer::Ack(uint32_t receiveBuffer) {
  Encoder e;
  e.U32(0);
  e.U32(receiveBuffer);
  e.U32(65535);
  e.U32(0);
  e.U32(0);
  Send(ChunkBytes("ACK", 'F', e.Buf()));
}

std::string ResponseHeaderBytes(uint32_t typeId, uint32_t status) {
  Encoder e;
  e.Node(scales::opcua::NodeId::Numeric(0, typeId));
  e.I64(0);     // timestamp
  e.U32(1);     // request handle
  e.U32(status);
  e.U8(0);      // diagnostic info
  e.I32(-1);    // string table
  e.Node({});   // additional header
  e.U8(0);
  return e.Buf();
}

void Peer::OpenResponse(uint32_t requestId) {
  Encoder body;
  body.Raw(ResponseHeaderBytes(scales::opcua::ids::OpenSecureChannelResponse));
  body.U32(0);    // protocol version
  // Channel 7 and token 1 must match the numbers Msg writes into its headers.
  body.U32(7);    // channel id
  body.U32(1);    // token id
  body.I64(0);
  body.U32(600000);
  body.I32(-1);   // server nonce
  Encoder e;
  e.U32(7);
  e.String(scales::opcua::kPolicyNone);
  e.I32(-1);
  e.I32(-1);
  e.U32(seq_++);
  e.U32(requestId);
  e.Raw(body.Buf());
  Send(ChunkBytes("OPN", 'F', e.Buf()));
}

void Peer::Msg(uint32_t requestId, const std::string& body, char chunkType) {
  Encoder e;
  e.U32(7);
  e.U32(1);
  e.U32(seq_++);
  e.U32(requestId);
  e.Raw(body);
  Send(ChunkBytes("MSG", chunkType, e.Buf()));
}

std::string EndpointsResponse(const std::vector<scales::opcua::EndpointDescription>& eps) {
  Encoder e;
  e.Raw(ResponseHeaderBytes(scales::opcua::ids::GetEndpointsResponse));
  e.I32(static_cast<int32_t>(eps.size()));
  for (const auto& ep : eps) {
    e.String(ep.endpointUrl);
    e.String("urn:fake");
    e.String("urn:fake:product");
    e.Localized({"", "fake"});
    e.I32(0);
    e.I32(-1);
    e.I32(-1);
    e.I32(-1);
    e.Bytes(ep.serverCertificate);
    e.I32(static_cast<int32_t>(ep.securityMode));
    e.String(ep.securityPolicyUri);
    e.I32(static_cast<int32_t>(ep.userIdentityTokens.size()));
    for (const auto& t : ep.userIdentityTokens) {
      e.String(t.policyId);
      e.I32(static_cast<int32_t>(t.tokenType));
      e.I32(-1);
      e.I32(-1);
      e.String(t.securityPolicyUri);
    }
    e.String("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    e.U8(ep.securityLevel);
  }
  return e.Buf();
}

FakeServer::FakeServer(std::function<void(Peer&)> script) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, so the system picks a free one, which getsockname then
  // reports.
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_, 8);
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script = std::move(script)] {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      // The short wait lets the loop notice stop_ within about 50 ms when no client comes.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Peer peer(fd);
      script(peer);
      // Wait for the client to go away before closing, so no reset hides our answer.
      char tmp[256];
      for (int i = 0; i < 40 && !stop_; i++) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) > 0 && recv(fd, tmp, sizeof tmp, 0) <= 0) break;
      }
      close(fd);
    }
  });
}

FakeServer::~FakeServer() {
  stop_ = true;
  // The thread uses listen_, so it must have ended before the socket is closed.
  if (thread_.joinable()) thread_.join();
  close(listen_);
}

}  // namespace opcuatest
