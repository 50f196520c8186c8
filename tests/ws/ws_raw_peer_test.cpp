// The transport against a peer on 127.0.0.1 that writes raw bytes, not frames from a
// WebSocket library, so that what no library sends on purpose (a masked server frame, a bad
// opcode, a Close in the same segment as 40 calls) is seen too. Every case runs against
// ws:// and wss:// (a test certificate) and expects the same outcome from both: the two
// schemes are one session over two streams.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "cs_server/certs.h"
#include "ws/client.h"
#include "ws/client_events.h"

using namespace std::chrono_literals;

namespace {

// A peer writing to a connection the client has already closed must not end the program.
const bool kNoSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

enum Op : unsigned { Cont = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// A server frame: unmasked, with the shortest length form unless told otherwise.
std::string serverFrame(unsigned first, std::string_view payload, int lenForm = 0) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (lenForm == 127 || (lenForm == 0 && n >= 65536)) {
    f.push_back(127);
    for (int i = 7; i >= 0; i--) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
  } else if (lenForm == 126 || (lenForm == 0 && n >= 126)) {
    f.push_back(126);
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(n));
  }
  f.append(payload);
  return f;
}

std::string closePayload(int code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  p.append(reason);
  return p;
}

// One frame of the client, unmasked.
struct ClientFrame {
  unsigned first = 0;  // FIN, RSV and opcode
  std::uint32_t mask = 0;
  std::string payload;
  unsigned op() const { return first & 0x0f; }
  int closeCode() const {
    if (op() != Close || payload.size() < 2) return 0;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
};

// The server's certificate for wss://, made once for the whole program.
struct TestPKI {
  cs::KeyPair ca, server;
  static const TestPKI& Get() {
    static TestPKI p = [] {
      TestPKI t;
      t.ca = cs::MakeCA("Raw Peer CA");
      t.server = cs::IssueCert(t.ca, "raw-peer", {"127.0.0.1"}, {"localhost"}, false);
      return t;
    }();
    return p;
  }
};

// A WebSocket peer that speaks raw bytes over a real socket, in the clear or inside TLS: it
// answers the upgrade as a test says, then writes what a test gives it and reads the client's
// frames. Used from one thread at a time.
class RawPeer {
 public:
  explicit RawPeer(bool tls) : tls_(tls) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      const auto& pki = TestPKI::Get();
      BIO* cb = BIO_new_mem_buf(pki.server.CertPEM.data(), static_cast<int>(pki.server.CertPEM.size()));
      X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      BIO* kb = BIO_new_mem_buf(pki.server.KeyPEM.data(), static_cast<int>(pki.server.KeyPEM.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
      X509_free(cert);
      EVP_PKEY_free(key);
      BIO_free(cb);
      BIO_free(kb);
    }
  }
  ~RawPeer() {
    CloseConn();
    ::close(lfd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string URL() const { return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/GW-1"; }
  const char* Scheme() const { return tls_ ? "wss" : "ws"; }

  // A client for this peer's scheme (trusting the test CA on wss://).
  std::unique_ptr<ws::Client> NewClient(const ws::ClientTimeoutConfig& cfg) const {
    auto c = std::make_unique<ws::Client>();
    if (tls_) {
      ws::TLSConfig t;
      t.UseSystemRoots = false;
      t.RootCAsPEM = {TestPKI::Get().ca.CertPEM};
      c->AddOption([t](ws::Dialer& d) { d.TLS = t; });
    }
    c->SetTimeoutConfig(cfg);
    return c;
  }

  // Accepts one connection (and its TLS handshake) and reads the upgrade request; returns
  // the accept value the answer needs, empty on failure.
  std::string AcceptUpgrade() {
    CloseConn();
    timeval tv{5, 0};
    ::setsockopt(lfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fd_ = ::accept(lfd_, nullptr, nullptr);
    if (fd_ < 0) return {};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (tls_) {
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_accept(ssl_) != 1) {
        ERR_clear_error();
        return {};
      }
    }
    request_.clear();
    char c;
    while (request_.find("\r\n\r\n") == std::string::npos && readN(&c, 1)) request_.push_back(c);
    auto k = request_.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) return {};
    std::string key = request_.substr(k + 19, request_.find("\r\n", k) - k - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), md, &n, EVP_sha1(), nullptr);
    std::string out(28, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(n));
    return out;
  }

  static std::string Upgrade(const std::string& accept, const std::string& extra = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n" + extra + "\r\n";
  }

  // Starts the client against this peer, which answers the upgrade and then only what a
  // test sends.
  bool Connect(ws::Client& c) {
    std::thread server([&] { Send(Upgrade(AcceptUpgrade())); });
    bool ok = static_cast<bool>(c.Start(URL()));
    server.join();
    return ok;
  }

  bool Send(const std::string& bytes) {
    if (fd_ < 0) return false;
    if (tls_) {
      std::size_t at = 0;
      while (at < bytes.size()) {
        int n = SSL_write(ssl_, bytes.data() + at, static_cast<int>(std::min<std::size_t>(bytes.size() - at, 1 << 20)));
        if (n <= 0) {
          ERR_clear_error();
          return false;
        }
        at += static_cast<std::size_t>(n);
      }
      return true;
    }
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Bytes the client sent that this peer has not read yet (on TLS: still encrypted).
  std::size_t Unread() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }

  // Reads one client frame and unmasks it; none at the end of the stream or after 5 s.
  std::optional<ClientFrame> ReadFrame() {
    unsigned char h[14];
    if (!readN(reinterpret_cast<char*>(h), 2)) return std::nullopt;
    ClientFrame f;
    f.first = h[0];
    if ((h[1] & 0x80) == 0) {
      unmasked_++;
    }
    std::uint64_t n = h[1] & 0x7f;
    if (n == 126) {
      if (!readN(reinterpret_cast<char*>(h + 2), 2)) return std::nullopt;
      n = (h[2] << 8) | h[3];
    } else if (n == 127) {
      if (!readN(reinterpret_cast<char*>(h + 2), 8)) return std::nullopt;
      n = 0;
      for (int i = 0; i < 8; i++) n = (n << 8) | h[2 + i];
    }
    unsigned char m[4] = {0, 0, 0, 0};
    if ((h[1] & 0x80) != 0 && !readN(reinterpret_cast<char*>(m), 4)) return std::nullopt;
    f.mask = (std::uint32_t(m[0]) << 24) | (std::uint32_t(m[1]) << 16) | (std::uint32_t(m[2]) << 8) | m[3];
    f.payload.resize(n);
    if (n > 0 && !readN(f.payload.data(), n)) return std::nullopt;
    for (std::size_t i = 0; i < f.payload.size(); i++) f.payload[i] = static_cast<char>(f.payload[i] ^ m[i & 3]);
    return f;
  }

  // Reads what is there, up to buf.size() bytes; false at the end of the stream.
  bool ReadSome(std::string& buf) {
    ssize_t r;
    if (tls_) {
      r = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (r <= 0) ERR_clear_error();
    } else {
      r = ::recv(fd_, buf.data(), buf.size(), 0);
    }
    return r > 0;
  }

  // Frames the client sent that carried no mask (RFC 6455 5.3: every client frame is masked).
  int Unmasked() const { return unmasked_; }
  const std::string& Request() const { return request_; }

  // Closes the TCP connection (after a TLS close_notify).
  void CloseConn() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
      ERR_clear_error();
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readN(char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r;
      if (tls_) {
        r = SSL_read(ssl_, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
        if (r <= 0) ERR_clear_error();
      } else {
        r = ::recv(fd_, p, n, 0);
      }
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  bool tls_;
  int lfd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string request_;
  int unmasked_ = 0;
};

ws::ClientTimeoutConfig quiet() {
  ws::ClientTimeoutConfig c;
  c.WriteWait = 1s;
  c.HandshakeTimeout = 2s;
  c.PongWait = 0s;
  c.PingPeriod = 0s;  // no pings of our own in the peer's script
  c.RetryBackOffWaitMinimum = 10s;
  return c;
}

// The error text without the peer's port, which differs per run.
std::string portless(const std::string& text) {
  return std::regex_replace(text, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:PORT");
}

class BothSchemes : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
};

std::string schemeName(const ::testing::TestParamInfo<bool>& p) { return p.param ? "wss" : "ws"; }

}  // namespace

// What the client does with each kind of bad input from the server after the upgrade: the
// close code it answers with (0: no Close frame) and the error that ended the connection.
// One table, the same expectation for both schemes.
TEST_P(BothSchemes, RawPeerTableAfterTheUpgrade) {
  struct Case {
    const char* what;
    std::string bytes;
    int closeCode;        // what the client answers with
    std::string error;    // the disconnect error, the port replaced by PORT
    bool reported;        // whether it is reported as "read failed: ..."
  };
  const std::string readErr = "read tcp 127.0.0.1:PORT: ";
  const std::vector<Case> cases = {
      {"masked frame from the server", std::string("\x81\x81\x01\x02\x03\x04x", 7), 1002, readErr + "The WebSocket frame was masked",
       false},
      {"reserved bit set", serverFrame(0xc1, "x"), 1002, readErr + "The WebSocket frame contained illegal reserved bits", false},
      {"unknown data opcode", serverFrame(0x83, "?"), 1002, readErr + "The WebSocket frame contained an illegal opcode", false},
      {"unknown control opcode", serverFrame(0x8b, "?"), 1002, readErr + "The WebSocket frame contained an illegal opcode", false},
      {"long ping", serverFrame(0x89, std::string(126, 'p')), 1002, readErr + "The WebSocket control frame size was invalid", false},
      {"fragmented ping", serverFrame(0x09, "x"), 1002, readErr + "The WebSocket control frame was fragmented", false},
      {"continuation without start", serverFrame(0x80, "x"), 1002, readErr + "The WebSocket continuation frame was unexpected", false},
      {"text that is not UTF-8", serverFrame(0x81, "\xc3\x28"), 1007, readErr + "The WebSocket frame payload was not valid utf8", false},
      {"UTF-8 broken across fragments", serverFrame(0x01, "ok \xe2\x82") + serverFrame(0x80, "\x28"), 1007,
       readErr + "The WebSocket frame payload was not valid utf8", false},
      // Only the first fragment comes: the client must not wait for the rest (16 MiB at most).
      {"invalid UTF-8 in the first fragment", serverFrame(0x01, "\xff"), 1007, readErr + "The WebSocket frame payload was not valid utf8", false},
      {"close 999", serverFrame(0x88, closePayload(999)), 1002, readErr + "The WebSocket close frame reason code was invalid", false},
      {"close 1004", serverFrame(0x88, closePayload(1004)), 1002, readErr + "The WebSocket close frame reason code was invalid", false},
      {"close 1005", serverFrame(0x88, closePayload(1005)), 1002, readErr + "The WebSocket close frame reason code was invalid", false},
      {"close 1006", serverFrame(0x88, closePayload(1006)), 1002, readErr + "The WebSocket close frame reason code was invalid", false},
      {"close 1014", serverFrame(0x88, closePayload(1014)), 1002, readErr + "The WebSocket close frame reason code was invalid", false},
      {"close 1016", serverFrame(0x88, closePayload(1016)), 1002, readErr + "The WebSocket close frame reason code was invalid", false},
      {"close 3000", serverFrame(0x88, closePayload(3000, "app")), 3000, "websocket: close 3000: app", true},
      // RFC 6455 defines no range from 5000 on; Beast takes such a code as the peer's own and
      // echoes it (a test suite of the protocol leaves either answer open).
      {"close 5000", serverFrame(0x88, closePayload(5000)), 5000, "websocket: close 5000", true},
      {"close 1000", serverFrame(0x88, closePayload(1000, "bye")), 1000, "websocket: close 1000 (normal): bye", false},
      {"close 1001", serverFrame(0x88, closePayload(1001)), 1001, "websocket: close 1001 (going away)", false},
      {"close 4001", serverFrame(0x88, closePayload(4001, "go away")), 4001, "websocket: close 4001: go away", true},
      {"close reason not UTF-8", serverFrame(0x88, closePayload(1000, "\xff")), 1002, readErr + "The WebSocket close frame payload was not valid utf8",
       false},
      {"close of one byte", serverFrame(0x88, "\x03"), 1002, readErr + "The WebSocket close frame payload size was invalid", false},
      {"empty close", serverFrame(0x88, ""), 1000, "websocket: close 1005 (no status)", true},
      // Larger than any message allowed, so it fails as too big before its top bit is looked at.
      {"64-bit length with the top bit set", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10) + "x", 1009,
       readErr + "The WebSocket message exceeded the locally configured limit", false},
      {"length not in its shortest form", serverFrame(0x81, "short", 126), 1002, readErr + "The WebSocket frame size was not canonical", false},
      {"message over 16 MiB", std::string("\x82\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 10), 1009,
       readErr + "The WebSocket message exceeded the locally configured limit", false},
      {"message over 16 MiB once joined", serverFrame(0x02, std::string(9 << 20, 'b')) +
                                               serverFrame(0x80, std::string(9 << 20, 'b')),
       1009, readErr + "The WebSocket message exceeded the locally configured limit", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.what) + " on " + (tls() ? "wss" : "ws"));
    RawPeer peer(tls());
    wstest::Events seen;
    auto c = peer.NewClient(quiet());
    seen.attach(*c);
    auto errors = c->Errors();
    ASSERT_TRUE(peer.Connect(*c));
    ASSERT_TRUE(peer.Send(k.bytes));
    // The client's answer, if any: frames until its Close or the end of the stream.
    int closeCode = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (auto f = peer.ReadFrame()) {
      if (f->op() == Close) {
        closeCode = f->closeCode();
        break;
      }
    }
    // Answered at once, not after a time-out of the client's (WriteWait is 1 s).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
    EXPECT_EQ(closeCode, k.closeCode);
    peer.CloseConn();
    ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }));
    ASSERT_TRUE(seen.disconnects[0]);
    EXPECT_EQ(portless(seen.disconnects[0]->Text()), k.error);
    auto reported = errors->Pop(k.reported ? 2s : 100ms);
    EXPECT_EQ(reported.has_value(), k.reported) << (reported ? reported->Text() : "");
    if (reported && k.reported) EXPECT_EQ(portless(reported->Text()), "read failed: " + k.error);
    EXPECT_EQ(peer.Unmasked(), 0);
    c->Stop();
  }
}

// Answers to the upgrade request that the client must refuse: the same error on both schemes.
TEST_P(BothSchemes, RawPeerTableOfTheUpgrade) {
  struct Case {
    const char* what;
    std::string answer;  // "%" stands for the right accept value
    std::string error;   // part of the error text
    int httpCode;        // of an HttpConnectionError, 0 for none
  };
  const std::string up = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::vector<Case> cases = {
      {"wrong accept", up + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", "Sec-WebSocket-Accept", 0},
      {"no upgrade field", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %\r\n\r\n",
       "Upgrade", 0},
      {"another subprotocol", up + "Sec-WebSocket-Accept: %\r\nSec-WebSocket-Protocol: other\r\n\r\n",
       "websocket: server selected subprotocol \"other\" that was not requested", 0},
      {"unsolicited extension", up + "Sec-WebSocket-Accept: %\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "websocket: server selected extension \"permessage-deflate\" that was not requested", 0},
      {"unknown unsolicited extension", up + "Sec-WebSocket-Accept: %\r\nSec-WebSocket-Extensions: x-qelvo\r\n\r\n",
       "websocket: server selected extension \"x-qelvo\" that was not requested", 0},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:1/elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
       ", http status: 302 Found", 302},
      {"oversized header", "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(10000, 'x') + "\r\n\r\n",
       "header limit exceeded", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.what) + " on " + (tls() ? "wss" : "ws"));
    RawPeer peer(tls());
    auto c = peer.NewClient(quiet());
    c->SetRequestedSubProtocol("pakto1.0");
    std::thread server([&] {
      auto accept = peer.AcceptUpgrade();
      std::string a = k.answer;
      if (auto at = a.find('%'); at != std::string::npos) a.replace(at, 1, accept);
      peer.Send(a);
    });
    auto st = c->Start(peer.URL());
    server.join();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(k.error), std::string::npos) << st.error().Text();
    auto* he = st.error().As<ws::HttpConnectionError>();
    EXPECT_EQ(he != nullptr ? he->HttpCode : 0, k.httpCode);
    if (he != nullptr && k.httpCode == 302) EXPECT_EQ(he->Details, "moved");
    EXPECT_FALSE(c->IsConnected());
  }
}

// The request the server sees: credentials, subprotocol, path, and nothing offered that the
// client could not take (no extension).
TEST_P(BothSchemes, TheUpgradeRequestCarriesCredentialsAndSubprotocolAndOffersNoExtension) {
  RawPeer peer(tls());
  auto c = peer.NewClient(quiet());
  c->SetRequestedSubProtocol("pakto1.0");
  c->SetRequestedSubProtocol("pakto1.0");
  c->SetBasicAuth("GW-1", "");
  std::thread server([&] { peer.Send(RawPeer::Upgrade(peer.AcceptUpgrade(), "Sec-WebSocket-Protocol: pakto1.0\r\n")); });
  auto st = c->Start(peer.URL());
  server.join();
  ASSERT_TRUE(st) << st.error().Text();
  const auto& rq = peer.Request();
  EXPECT_EQ(rq.rfind("GET /GW-1 HTTP/1.1\r\n", 0), 0u) << rq;
  EXPECT_NE(rq.find("\r\nAuthorization: Basic R1ctMTo=\r\n"), std::string::npos) << rq;
  EXPECT_NE(rq.find("\r\nSec-WebSocket-Protocol: pakto1.0\r\n"), std::string::npos) << rq;
  EXPECT_EQ(rq.find("Sec-WebSocket-Extensions"), std::string::npos) << rq;
  c->Stop();
}

// Frames in the same segment as the upgrade answer are not lost; pings are answered with
// the ping's payload; a reply written meanwhile is masked and whole.
TEST_P(BothSchemes, FramesRightAfterTheUpgradeAreReadAndPingsAnswered) {
  RawPeer peer(tls());
  wstest::Events seen;
  auto c = peer.NewClient(quiet());
  seen.attach(*c);
  std::thread server([&] {
    auto accept = peer.AcceptUpgrade();
    peer.Send(RawPeer::Upgrade(accept) + serverFrame(0x81, "early"));
    peer.Send(serverFrame(0x89, "are you there"));
    // The pong and the reply may come in either order.
    std::map<unsigned, std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto f = peer.ReadFrame();
      ASSERT_TRUE(f);
      got[f->op()] = f->payload;
    }
    EXPECT_EQ(got, (std::map<unsigned, std::string>{{Pong, "are you there"}, {Text, "[3,\"1\",{}]"}}));
  });
  ASSERT_TRUE(c->Start(peer.URL()));
  ASSERT_TRUE(seen.wait([&] { return !seen.messages.empty(); }));
  EXPECT_EQ(seen.messages[0], "early");
  ASSERT_TRUE(c->Write("[3,\"1\",{}]"));
  server.join();
  EXPECT_EQ(peer.Unmasked(), 0);
  c->Stop();
}

// The central system sends 40 calls and a Close in one write while the handler writes the
// replies: a Close comes back every time and no data frame after it (RFC 6455 5.5.1).
TEST_P(BothSchemes, ACloseInABurstOfCallsIsAlwaysAnsweredAndNothingFollowsIt) {
  constexpr int kRounds = 50, kCalls = 40;
  std::string burst;
  for (int i = 0; i < kCalls; i++) burst += serverFrame(0x81, "[2,\"" + std::to_string(i) + "\",\"Heartbeat\",{}]");
  burst += serverFrame(0x88, closePayload(1000));
  int answered = 0, dataAfterClose = 0, replies = 0;
  for (int round = 0; round < kRounds; round++) {
    RawPeer peer(tls());
    auto c = peer.NewClient(quiet());
    c->SetMessageHandler([&c](const std::string& m) -> ws::Status {
      (void)c->Write("[3" + m.substr(2, m.find(',', 3) - 2) + ",{}]");
      return {};
    });
    ASSERT_TRUE(peer.Connect(*c));
    ASSERT_TRUE(peer.Send(burst));
    bool closed = false;
    while (auto f = peer.ReadFrame()) {
      if (f->op() == Close) {
        closed = true;
        EXPECT_EQ(f->closeCode(), 1000);
      } else if (closed) {
        dataAfterClose++;
      } else {
        replies++;
      }
    }
    answered += closed ? 1 : 0;
    EXPECT_EQ(peer.Unmasked(), 0);
    peer.CloseConn();
    c->Stop();
  }
  EXPECT_EQ(answered, kRounds);
  EXPECT_EQ(dataAfterClose, 0);
  // Replies were being written when the Close came (some are dropped after it).
  EXPECT_GT(replies, kRounds);
  std::cout << "[ burst    ] " << (tls() ? "wss" : "ws") << ": " << kRounds << " rounds, Close answered " << answered
            << " times, " << replies << " replies before it, " << dataAfterClose << " data frames after it\n";
}

// The peer stops reading while an 8 MB frame is being written, then sends a Close: the
// Close cannot be answered before the frame is out, and the frame never gets out. The link
// ends at WriteWait after the frame's write began, with the failed write reported.
TEST_P(BothSchemes, AStuckWriterEndsAtWriteWaitEvenWhenThePeerClosesMeanwhile) {
  RawPeer peer(tls());
  wstest::Events seen;
  auto cfg = quiet();
  cfg.WriteWait = 700ms;
  auto c = peer.NewClient(cfg);
  seen.attach(*c);
  auto errors = c->Errors();
  ASSERT_TRUE(peer.Connect(*c));
  const std::string big(8 << 20, 'w');
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Write(big));  // queued: the caller does not wait for the wire
  for (int i = 0; i < 500 && peer.Unread() == 0; i++) std::this_thread::sleep_for(2ms);
  ASSERT_GT(peer.Unread(), 0u);
  ASSERT_TRUE(peer.Send(serverFrame(0x88, closePayload(1000))));
  ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }, 5s)) << "the link hangs";
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 2500ms);
  ASSERT_TRUE(seen.disconnects[0]);
  EXPECT_EQ(portless(seen.disconnects[0]->Text()), "write tcp 127.0.0.1:PORT: i/o timeout");
  auto reported = errors->Pop(2s);
  ASSERT_TRUE(reported);
  EXPECT_EQ(portless(reported->Text()), "write failed: write tcp 127.0.0.1:PORT: i/o timeout");
  EXPECT_FALSE(c->Write("late"));
  c->Stop();
}

// A frame that drains slowly has one deadline, now + WriteWait when it starts: a peer that
// keeps reading a little does not keep it in flight without limit.
TEST_P(BothSchemes, TheWriteDeadlineIsPerFrameNotPerSystemCall) {
  RawPeer peer(tls());
  wstest::Events seen;
  auto cfg = quiet();
  cfg.WriteWait = 600ms;
  auto c = peer.NewClient(cfg);
  seen.attach(*c);
  ASSERT_TRUE(peer.Connect(*c));
  const std::string big(12 << 20, 'w');
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Write(big));
  // Read 64 KiB every 50 ms: progress all the time, far too slow for 12 MiB in 600 ms.
  std::string buf(64 << 10, '\0');
  auto ended = [&] {
    std::lock_guard lk(seen.mu);
    return !seen.disconnects.empty();
  };
  while (!ended() && std::chrono::steady_clock::now() - t0 < 5s) {
    if (!peer.ReadSome(buf)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }, 5s));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(seen.disconnects[0]);
  EXPECT_EQ(portless(seen.disconnects[0]->Text()), "write tcp 127.0.0.1:PORT: i/o timeout");
  c->Stop();
}

// Masking keys (RFC 6455 5.3, 10.3): 1 000 keys of one connection, no repeat, and nothing
// that makes the next one follow from the ones before: not constant, not a counter, no
// fixed difference or xor between neighbours, every bit about as often set as not.
TEST_P(BothSchemes, MaskingKeysAreUnpredictable) {
  RawPeer peer(tls());
  auto c = peer.NewClient(quiet());
  ASSERT_TRUE(peer.Connect(*c));
  constexpr int kKeys = 1000;
  std::thread writer([&] {
    for (int i = 0; i < kKeys; i++) ASSERT_TRUE(c->Write("k"));
  });
  std::vector<std::uint32_t> keys;
  for (int i = 0; i < kKeys; i++) {
    auto f = peer.ReadFrame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->payload, "k");
    keys.push_back(f->mask);
  }
  writer.join();
  EXPECT_EQ(peer.Unmasked(), 0);
  std::set<std::uint32_t> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), keys.size()) << "a masking key repeated";
  std::set<std::uint32_t> diffs, xors;
  for (std::size_t i = 1; i < keys.size(); i++) {
    diffs.insert(keys[i] - keys[i - 1]);
    xors.insert(keys[i] ^ keys[i - 1]);
  }
  EXPECT_GT(diffs.size(), keys.size() * 9 / 10) << "neighbouring keys differ by a few fixed steps";
  EXPECT_GT(xors.size(), keys.size() * 9 / 10);
  for (int bit = 0; bit < 32; bit++) {
    int set = 0;
    for (auto k : keys) set += (k >> bit) & 1;
    EXPECT_GT(set, 400) << "bit " << bit;
    EXPECT_LT(set, 600) << "bit " << bit;
  }
  c->Stop();
}

// Stop: our Close, then the wait for the peer's, at most WriteWait; nothing after our Close.
TEST_P(BothSchemes, StopWaitsForThePeersCloseAtMostWriteWait) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "the peer answers" : "the peer never answers");
    RawPeer peer(tls());
    wstest::Events seen;
    auto cfg = quiet();
    cfg.WriteWait = 500ms;
    auto c = peer.NewClient(cfg);
    seen.attach(*c);
    ASSERT_TRUE(peer.Connect(*c));
    auto t0 = std::chrono::steady_clock::now();
    c->Stop();
    auto f = peer.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->op(), Close);
    EXPECT_EQ(f->closeCode(), 1000);
    if (answer) peer.Send(serverFrame(0x88, closePayload(1000)));
    // Nothing follows our Close: the next thing is the end of the stream.
    EXPECT_FALSE(peer.ReadFrame());
    peer.CloseConn();
    ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }, 5s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(seen.disconnects[0].has_value());
    if (answer) {
      EXPECT_LT(took, 400ms);
    } else {
      EXPECT_GE(took, 450ms);
      EXPECT_LT(took, 2s);
    }
  }
}

// The close handshake done (the peer's Close answered, or ours sent for a frame the peer
// should not have sent), but the peer keeps the TCP connection open: the client closes it
// after WriteWait instead of waiting for ever.
TEST_P(BothSchemes, APeerThatKeepsTheConnectionAfterTheCloseHandshakeIsLeftAfterWriteWait) {
  struct Case {
    const char* what;
    std::string bytes;
    int closeCode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the peer's close", serverFrame(0x88, closePayload(1001)), 1001, "websocket: close 1001 (going away)"},
      {"a bad opcode", serverFrame(0x83, "?"), 1002,
       "read tcp 127.0.0.1:PORT: The WebSocket frame contained an illegal opcode"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    RawPeer peer(tls());
    wstest::Events seen;
    auto cfg = quiet();
    cfg.WriteWait = 400ms;
    auto c = peer.NewClient(cfg);
    seen.attach(*c);
    ASSERT_TRUE(peer.Connect(*c));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.Send(k.bytes));
    auto f = peer.ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->closeCode(), k.closeCode);
    ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }, 5s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 2s);
    ASSERT_TRUE(seen.disconnects[0]);
    EXPECT_EQ(portless(seen.disconnects[0]->Text()), k.error);
    c->Stop();
  }
}

INSTANTIATE_TEST_SUITE_P(Ws, BothSchemes, ::testing::Values(false, true), schemeName);

TEST(WsRawPeer, AHeaderValueWithALineBreakIsRefusedBeforeAnythingIsSent) {
  RawPeer peer(false);
  for (const char* url : {"ws", "wss"}) {
    ws::Client c;
    c.SetTimeoutConfig(quiet());
    c.SetHeaderValue("X-Site", "north\r\nX-Injected: yes");
    auto st = c.Start(std::string(url) + peer.URL().substr(2));
    ASSERT_FALSE(st) << url;
    EXPECT_NE(st.error().Text().find("\"X-Site\" carries a line break"), std::string::npos) << st.error().Text();
  }
}
