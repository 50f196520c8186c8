// The frame layer of plain connections: the codec on its own, then the client against a
// peer on 127.0.0.1 that writes raw bytes, so that what no WebSocket library sends on
// purpose (a frame in the same segment as the upgrade answer, a bad opcode) is seen too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <map>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "ws/client.h"
#include "ws/client_events.h"
#include "ws/frame.h"

using namespace std::chrono_literals;
using ws::detail::FrameFault;
using ws::detail::FrameReader;
using ws::detail::Opcode;

namespace {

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

struct Parsed {
  std::vector<FrameReader::Event> events;
  std::size_t left = 0;  // bytes not used
};

Parsed parseAll(const std::string& bytes, std::size_t max = 1 << 20) {
  FrameReader r(max);
  Parsed out;
  std::size_t pos = 0, need = 0;
  for (;;) {
    auto ev = r.Next(bytes.data(), bytes.size(), pos, need);
    if (ev.kind == FrameReader::Event::NeedMore) break;
    out.events.push_back(ev);
    if (ev.kind == FrameReader::Event::Fault) break;
  }
  out.left = bytes.size() - pos;
  return out;
}

// Removes the mask of one client frame; nullopt when the frame is not well formed.
std::optional<std::pair<Opcode, std::string>> unmask(const std::string& f) {
  if (f.size() < 6) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(f.data());
  if ((b[0] & 0xf0) != 0x80 || (b[1] & 0x80) == 0) return std::nullopt;
  std::uint64_t n = b[1] & 0x7f;
  std::size_t head = 2;
  if (n == 126) {
    n = (b[2] << 8) | b[3];
    head = 4;
  } else if (n == 127) {
    n = 0;
    for (int i = 0; i < 8; i++) n = (n << 8) | b[2 + i];
    head = 10;
  }
  if (f.size() != head + 4 + n) return std::nullopt;
  std::string p(f.substr(head + 4));
  for (std::size_t i = 0; i < p.size(); i++) p[i] = static_cast<char>(p[i] ^ f[head + (i & 3)]);
  return std::make_pair(static_cast<Opcode>(b[0] & 0x0f), p);
}

}  // namespace

TEST(WsFrames, ClientFramesAreMaskedAndDecodeBackAtEveryLengthForm) {
  for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
    std::string payload(n, 'x');
    for (std::size_t i = 0; i < n; i++) payload[i] = static_cast<char>(i * 7);
    std::string out = "keep";
    ws::detail::AppendClientFrame(out, Opcode::Text, payload, 0xa1b2c3d4);
    ASSERT_EQ(out.substr(0, 4), "keep");
    auto back = unmask(out.substr(4));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->first, Opcode::Text);
    EXPECT_EQ(back->second, payload) << n;
    if (n >= 4) EXPECT_NE(out.substr(out.size() - n), payload) << "the payload went out unmasked";
  }
  // A close frame's reason is cut to what a control frame may carry.
  EXPECT_EQ(ws::detail::ClosePayload(1000, std::string(200, 'r')).size(), 125u);
  EXPECT_EQ(ws::detail::ClosePayload(4001, "x"), std::string("\x0f\xa1x", 3));
}

TEST(WsFrames, ServerBytesBecomeWholeMessagesAndControlFrames) {
  // Two messages, one of them in three fragments with a ping between them, then a pong
  // and a close, all in one read.
  std::string bytes = serverFrame(0x81, "one") + serverFrame(0x01, "tw") + serverFrame(0x89, "p") +
                      serverFrame(0x00, "o-") + serverFrame(0x80, std::string(300, 'z')) + serverFrame(0x8a, "") +
                      serverFrame(0x88, std::string("\x0f\xa1" "bye", 5));
  auto p = parseAll(bytes);
  ASSERT_EQ(p.events.size(), 5u);
  EXPECT_EQ(p.events[0].kind, FrameReader::Event::Message);
  EXPECT_EQ(p.events[0].data, "one");
  EXPECT_EQ(p.events[1].kind, FrameReader::Event::Ping);
  EXPECT_EQ(p.events[1].data, "p");
  EXPECT_EQ(p.events[2].kind, FrameReader::Event::Message);
  EXPECT_EQ(p.events[2].data, "two-" + std::string(300, 'z'));
  EXPECT_EQ(p.events[3].kind, FrameReader::Event::Pong);
  EXPECT_EQ(p.events[4].kind, FrameReader::Event::Close);
  EXPECT_EQ(p.events[4].closeCode, 4001);
  EXPECT_EQ(p.events[4].data, "bye");
  EXPECT_EQ(p.left, 0u);

  // Byte by byte, the same bytes give the same events: no frame is taken before it is whole.
  FrameReader r(1 << 20);
  std::string seen;
  std::size_t pos = 0, need = 0;
  int events = 0;
  for (std::size_t end = 1; end <= bytes.size(); end++) {
    for (;;) {
      auto ev = r.Next(bytes.data(), end, pos, need);
      if (ev.kind == FrameReader::Event::NeedMore) {
        if (need != 0) EXPECT_GT(pos + need, end);
        break;
      }
      ASSERT_NE(ev.kind, FrameReader::Event::Fault);
      events++;
      if (ev.kind == FrameReader::Event::Message) seen += ev.data + "|";
    }
  }
  EXPECT_EQ(events, 5);
  EXPECT_EQ(seen, "one|two-" + std::string(300, 'z') + "|");

  // An empty close frame carries no code: 1005.
  auto empty = parseAll(serverFrame(0x88, ""));
  ASSERT_EQ(empty.events.size(), 1u);
  EXPECT_EQ(empty.events[0].closeCode, 1005);
}

TEST(WsFrames, FaultsOfThePeerAreNamedWithTheirCloseCode) {
  struct Case {
    const char* what;
    std::string bytes;
    FrameFault fault;
    int code;
  };
  const std::vector<Case> cases = {
      {"reserved opcode", serverFrame(0x83, "x"), FrameFault::BadOpcode, 1002},
      {"reserved bit", serverFrame(0xc1, "x"), FrameFault::BadReservedBits, 1002},
      {"masked by the server", std::string("\x81\x81\0\0\0\0x", 7), FrameFault::BadMaskedFrame, 1002},
      {"fragmented ping", serverFrame(0x09, "x"), FrameFault::BadControlFragment, 1002},
      {"long ping", serverFrame(0x89, std::string(126, 'p')), FrameFault::BadControlSize, 1002},
      {"lone continuation", serverFrame(0x80, "x"), FrameFault::BadContinuation, 1002},
      {"message inside a message", serverFrame(0x01, "a") + serverFrame(0x81, "b"), FrameFault::BadDataFrame, 1002},
      {"long form for a short length", serverFrame(0x81, "short", 126), FrameFault::BadSize, 1002},
      {"too big", serverFrame(0x82, std::string(2000, 'b')), FrameFault::MessageTooBig, 1009},
      {"too big once joined", serverFrame(0x02, std::string(600, 'b')) + serverFrame(0x80, std::string(600, 'b')),
       FrameFault::MessageTooBig, 1009},
      {"text that is not UTF-8", serverFrame(0x81, "\xc3\x28"), FrameFault::BadPayload, 1007},
      {"close of one byte", serverFrame(0x88, "\x03"), FrameFault::BadCloseSize, 1002},
      {"close with code 1005", serverFrame(0x88, "\x03\xed"), FrameFault::BadCloseCode, 1002},
      {"close reason not UTF-8", serverFrame(0x88, "\x03\xe8\xff"), FrameFault::BadClosePayload, 1007},
  };
  for (const auto& c : cases) {
    auto p = parseAll(c.bytes, 1024);
    ASSERT_FALSE(p.events.empty()) << c.what;
    const auto& last = p.events.back();
    ASSERT_EQ(last.kind, FrameReader::Event::Fault) << c.what;
    EXPECT_EQ(last.fault, c.fault) << c.what;
    EXPECT_EQ(ws::detail::CloseCodeFor(c.fault), c.code) << c.what;
    EXPECT_FALSE(ws::detail::FaultText(c.fault).empty()) << c.what;
  }
}

TEST(WsFrames, UTF8) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII long enough for the fast path", true},
      {"Gewicht: 12\xc2\xa0kg, \xe2\x82\xac, \xf0\x9f\x9a\x9a", true},
      {"\xed\x9f\xbf", true},       // last before the surrogates
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xe2\x82", false},  // cut short at the end
      {"\x80", false},
      {"\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::detail::ValidUTF8(c.text), c.valid) << c.text;
}

namespace {

// A WebSocket peer that speaks raw bytes over a real socket: it answers the upgrade, then
// runs a script of what to write and what to expect.
class RawPeer {
 public:
  RawPeer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(lfd_);
  }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/GW-1"; }

  // Accepts one connection and reads the upgrade request; returns the accept value it needs.
  std::string AcceptUpgrade() {
    timeval tv{5, 0};
    ::setsockopt(lfd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    fd_ = ::accept(lfd_, nullptr, nullptr);
    if (fd_ < 0) return {};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) req.push_back(c);
    auto k = req.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos) return {};
    std::string key = req.substr(k + 19, req.find("\r\n", k) - k - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), md, &n, EVP_sha1(), nullptr);
    std::string out(28, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(n));
    return out;
  }

  static std::string Upgrade(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
  }

  // Starts the client against this peer, which answers the upgrade and then only what a
  // test sends.
  bool Connect(ws::Client& c) {
    std::thread server([&] { Send(Upgrade(AcceptUpgrade())); });
    bool ok = static_cast<bool>(c.Start(URL()));
    server.join();
    return ok;
  }

  void Send(const std::string& bytes) const { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // Bytes the client sent that this peer has not read yet.
  std::size_t Unread() const {
    int n = 0;
    ::ioctl(fd_, FIONREAD, &n);
    return static_cast<std::size_t>(n);
  }

  // Reads one client frame and unmasks it.
  std::optional<std::pair<Opcode, std::string>> ReadFrame() const {
    std::string f(2, '\0');
    if (!readN(f.data(), 2)) return std::nullopt;
    std::size_t extra = 4;
    unsigned len = static_cast<unsigned char>(f[1]) & 0x7f;
    if (len == 126) extra += 2;
    if (len == 127) extra += 8;
    f.resize(2 + extra);
    if (!readN(f.data() + 2, extra)) return std::nullopt;
    std::uint64_t n = len;
    if (len == 126) n = (static_cast<unsigned char>(f[2]) << 8) | static_cast<unsigned char>(f[3]);
    if (len == 127) {
      n = 0;
      for (int i = 0; i < 8; i++) n = (n << 8) | static_cast<unsigned char>(f[2 + i]);
    }
    std::size_t at = f.size();
    f.resize(at + n);
    if (n > 0 && !readN(f.data() + at, n)) return std::nullopt;
    return unmask(f);
  }

 private:
  bool readN(char* p, std::size_t n) const {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  int lfd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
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

}  // namespace

TEST(WsRawPeer, FramesRightAfterTheUpgradeArePingedAnsweredAndAFaultEndsWithItsCloseCode) {
  RawPeer peer;
  wstest::Events seen;
  ws::Client c;
  seen.attach(c);
  c.SetTimeoutConfig(quiet());
  std::thread server([&] {
    auto accept = peer.AcceptUpgrade();
    // The answer and the first message in one segment: the message must not be lost.
    peer.Send(RawPeer::Upgrade(accept) + serverFrame(0x81, "early"));
    peer.Send(serverFrame(0x89, "are you there"));
    // The pong, and a reply written by the handler's caller, masked and whole. The reply may
    // leave before the ping is read: the two are not ordered.
    std::map<Opcode, std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto f = peer.ReadFrame();
      ASSERT_TRUE(f);
      got[f->first] = f->second;
    }
    EXPECT_EQ(got, (std::map<Opcode, std::string>{{Opcode::Pong, "are you there"}, {Opcode::Text, "[3,\"1\",{}]"}}));
    peer.Send(serverFrame(0x83, "?"));
    auto close = peer.ReadFrame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->first, Opcode::Close);
    EXPECT_EQ(close->second.substr(0, 2), std::string("\x03\xea", 2));  // 1002
  });
  ASSERT_TRUE(c.Start(peer.URL()));
  ASSERT_TRUE(seen.wait([&] { return !seen.messages.empty(); }));
  EXPECT_EQ(seen.messages[0], "early");
  ASSERT_TRUE(c.Write("[3,\"1\",{}]"));
  ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }));
  server.join();
  ASSERT_TRUE(seen.disconnects[0]);
  EXPECT_EQ(seen.disconnects[0]->Text().rfind("read tcp 127.0.0.1:", 0), 0u) << seen.disconnects[0]->Text();
  EXPECT_NE(seen.disconnects[0]->Text().find(ws::detail::FaultText(FrameFault::BadOpcode)), std::string::npos);
  c.Stop();
}

TEST(WsRawPeer, UpgradeAnswersThatAreNotAcceptedFailTheDial) {
  struct Case {
    const char* what;
    std::string answer;  // "%" stands for the right accept value
    const char* text;
  };
  const std::vector<Case> cases = {
      {"wrong accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "Sec-WebSocket-Accept"},
      {"no upgrade field", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %\r\n\r\n",
       "Upgrade"},
      {"unasked subprotocol", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: %\r\nSec-WebSocket-Protocol: other\r\n\r\n",
       "server selected subprotocol \"other\" that was not requested"},
      {"endless head", "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(10000, 'x') + "\r\n\r\n",
       "header limit exceeded"},
  };
  for (const auto& k : cases) {
    RawPeer peer;
    ws::Client c;
    c.SetTimeoutConfig(quiet());
    c.SetRequestedSubProtocol("pakto1.0");
    std::thread server([&] {
      auto accept = peer.AcceptUpgrade();
      std::string a = k.answer;
      if (auto at = a.find('%'); at != std::string::npos) a.replace(at, 1, accept);
      peer.Send(a);
    });
    auto st = c.Start(peer.URL());
    server.join();
    ASSERT_FALSE(st) << k.what;
    EXPECT_NE(st.error().Text().find(k.text), std::string::npos) << k.what << ": " << st.error().Text();
    EXPECT_FALSE(c.IsConnected());
  }
}

TEST(WsRawPeer, APeerThatStopsReadingEndsTheConnectionAtTheWriteDeadline) {
  RawPeer peer;
  wstest::Events seen;
  ws::Client c;
  seen.attach(c);
  auto cfg = quiet();
  cfg.WriteWait = 200ms;
  c.SetTimeoutConfig(cfg);
  auto errors = c.Errors();
  ASSERT_TRUE(peer.Connect(c));
  // The peer reads nothing: the socket buffers fill and a write waits until its deadline.
  const std::string big(1 << 20, 'w');
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 64 && c.IsConnected(); i++) (void)c.Write(big);
  ASSERT_TRUE(seen.wait([&] { return !seen.disconnects.empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(seen.disconnects[0]);
  EXPECT_NE(seen.disconnects[0]->Text().find("write tcp 127.0.0.1:"), std::string::npos) << seen.disconnects[0]->Text();
  EXPECT_NE(seen.disconnects[0]->Text().find("i/o timeout"), std::string::npos) << seen.disconnects[0]->Text();
  auto reported = errors->Pop(2s);
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->Text().rfind("write failed: write tcp", 0), 0u) << reported->Text();
  EXPECT_FALSE(c.Write("late"));
  c.Stop();
}

TEST(WsRawPeer, AHeaderValueWithALineBreakIsRefusedBeforeAnythingIsSent) {
  RawPeer peer;
  for (const char* url : {"ws", "wss"}) {
    ws::Client c;
    c.SetTimeoutConfig(quiet());
    c.SetHeaderValue("X-Site", "north\r\nX-Injected: yes");
    auto st = c.Start(std::string(url) + peer.URL().substr(2));
    ASSERT_FALSE(st) << url;
    EXPECT_NE(st.error().Text().find("\"X-Site\" carries a line break"), std::string::npos) << st.error().Text();
  }
}

TEST(WsRawPeer, PingsWhileOurWriteIsStuckGetOneAnswerForTheLatest) {
  RawPeer peer;
  ws::Client c;
  auto cfg = quiet();
  cfg.WriteWait = 10s;
  c.SetTimeoutConfig(cfg);
  ASSERT_TRUE(peer.Connect(c));
  // More than the socket buffers hold: the writer waits in send, holding the socket, until
  // the peer reads.
  const std::string big(8 << 20, 'w');
  std::thread writer([&] { EXPECT_TRUE(c.Write(big)); });
  for (int i = 0; i < 500 && peer.Unread() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_GT(peer.Unread(), 0u);
  constexpr int kPings = 1000;
  std::string pings;
  for (int i = 0; i < kPings; i++) pings += serverFrame(0x89, std::to_string(i));
  peer.Send(pings);
  std::this_thread::sleep_for(200ms);  // the client reads them meanwhile

  auto first = peer.ReadFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, Opcode::Text);
  EXPECT_EQ(first->second.size(), big.size());
  int pongs = 0;
  std::string last;
  while (last != std::to_string(kPings - 1)) {
    auto f = peer.ReadFrame();
    ASSERT_TRUE(f) << "no pong for the latest ping; " << pongs << " pongs";
    ASSERT_EQ(f->first, Opcode::Pong);
    pongs++;
    last = f->second;
  }
  EXPECT_LT(pongs, kPings / 2) << "a pong per ping was kept while the write was stuck";
  writer.join();
  c.Stop();
}
