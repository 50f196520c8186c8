// The WebSocket transport against a real server on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cs_server/certs.h"
#include "cs_server/server.h"
#include "support/wait.h"
#include "ws/client_events.h"
#include "ws/client.h"

using namespace std::chrono_literals;

using wstest::Events;

namespace {

// Short timings so that keep-alive and back-off run in milliseconds.
ws::ClientTimeoutConfig fastConfig() {
  ws::ClientTimeoutConfig c;
  c.WriteWait = 500ms;
  c.HandshakeTimeout = 2s;
  c.PongWait = 2s;
  // About forty pings fit into the 2 s pong wait, so a few late pongs do not end a connection in
  // tests that are about something else.
  c.PingPeriod = 50ms;
  c.RetryBackOffWaitMinimum = 50ms;
  // A zero range takes the random part out of the back-off, so the first retry waits the 50 ms
  // minimum and later waits follow from doubling alone.
  c.RetryBackOffRandomRange = 0;
  c.RetryBackOffRandomUnit = 1ms;
  return c;
}

// Drains the error queue of a client into Events.
struct ErrorDrain {
  // The loop ends when Pop returns nothing, and the destructor joins it. The tests that use this
  // type therefore call Stop on the client as their last statement, before the drain goes out of
  // scope.
  std::thread t;
  ErrorDrain(ws::Client& c, Events& ev) {
    // The thread keeps its own handle to the queue and does not touch the client. It holds Events
    // by reference, so the Events must be declared before the drain.
    auto q = c.Errors();
    t = std::thread([q, &ev] {
      while (auto e = q->Pop()) {
        // Errors share the mutex and condition variable of the other events, so a test can wait
        // for them with the same Events::wait.
        std::lock_guard lk(ev.mu);
        ev.errors.push_back(e->Text());
        ev.cv.notify_all();
      }
    });
  }
  ~ErrorDrain() {
    if (t.joinable()) t.join();
  }
};

}  // namespace

// Trailing slashes are dropped before the last element is taken, and the query is not part of the
// path. An empty path gives "." and a path of slashes alone gives "/", so the id is not empty in
// either case.
TEST(WsURL, IdIsTheLastPathElement) {
  struct Case {
    std::string url, id;
  } cases[] = {
      {"ws://127.0.0.1:9000/central/GW-1", "GW-1"},
      {"ws://127.0.0.1:9000/central/GW-1/", "GW-1"},
      {"ws://127.0.0.1:9000/central/GW-1//", "GW-1"},
      {"ws://127.0.0.1:9000", "."},
      {"ws://127.0.0.1:9000/", "/"},
      {"wss://host/a?x=1", "a"},
  };
  for (const auto& c : cases) {
    auto u = ws::ParseURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().Text();
    EXPECT_EQ(ws::PathBase(u->Path), c.id) << c.url;
  }
  // The brackets of an IPv6 literal are syntax of the URL and do not reach Host. Port stays text.
  auto v6 = ws::ParseURL("ws://[::1]:81/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Host, "::1");
  EXPECT_EQ(v6->Port, "81");
}

TEST(WsURL, BadURLsFailStart) {
  struct Case {
    std::string url, text;
  } cases[] = {
      {"central", "parse \"central\": missing protocol scheme"},
      {"http://127.0.0.1:1/x", "malformed ws or wss URL"},
      {"ws://127.0.0.1:abc/x", "parse \"ws://127.0.0.1:abc/x\": invalid port \":abc\" after host"},
      {"ws:///x", "malformed ws or wss URL"},
      {"ws://127.0.0.1:1/GW-1\r\nX-Injected: yes",
       "parse \"ws://127.0.0.1:1/GW-1\\r\\nX-Injected: yes\": invalid control character in URL"},
  };
  // One client takes all the bad URLs in turn, so a failed Start must leave it ready for the next
  // Start. The expected texts show control characters escaped, which keeps the message on one
  // line.
  ws::Client c;
  for (const auto& cs : cases) {
    auto st = c.Start(cs.url);
    ASSERT_FALSE(st) << cs.url;
    EXPECT_EQ(st.error().Text(), cs.text);
  }
  EXPECT_FALSE(c.IsConnected());
}

TEST(WsBackOff, DelaysDoubleThenStayAfterTheRepeatLimit) {
  ws::ClientTimeoutConfig c;  // defaults: 10 s minimum, 0..15 s random, 5 repeats
  for (int r : {0, 15}) {
    // Replaces the random source with a fixed answer: 0 is the low end, 15 the high end. The min
    // keeps the answer within the bound the back-off code passes in.
    auto rnd = [r](int n) { return std::min(r, n); };
    std::vector<ws::Duration> waits{ws::FirstBackOff(c, rnd)};
    // Each wait is twice the previous one plus a new random part. With r = 15 that gives 10 + 15 =
    // 25, then 2 * 25 + 15 = 65, 145, 305 and 625. Attempt 5 reaches the repeat limit and returns
    // the previous 625 unchanged.
    for (int attempt = 1; attempt < 6; attempt++) waits.push_back(ws::NextBackOff(c, waits.back(), attempt, rnd));
    std::vector<int64_t> secs;
    for (auto w : waits) secs.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
    if (r == 0) {
      EXPECT_EQ(secs, (std::vector<int64_t>{10, 20, 40, 80, 160, 160}));
    } else {
      EXPECT_EQ(secs, (std::vector<int64_t>{25, 65, 145, 305, 625, 625}));
    }
  }
}

TEST(WsClient, HandshakeCarriesCredentialsSubprotocolAndPath) {
  cs::ServerOptions o;
  o.BasicAuth = std::make_pair("GW-1", "");
  cs::Server srv(o);
  srv.Start();
  Events ev;  // outlives the client, whose threads call into it
  ws::Client c;
  ev.attach(c);
  c.SetTimeoutConfig(fastConfig());
  c.SetRequestedSubProtocol("pakto1.0");
  // Asking for the same subprotocol twice must not list it twice in the request, which the
  // RequestedProtocols check below confirms.
  c.SetRequestedSubProtocol("pakto1.0");
  c.SetBasicAuth("someone", "else");
  c.SetBasicAuth("GW-1", "");  // replaces the first; an empty password keeps the colon
  ASSERT_TRUE(c.Start(srv.URL() + "/central/GW-1"));
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(c.ID(), "GW-1");
  // Start returns once the client's side is up, while the server records the session on its own.
  // Indexing Sessions() before this wait could read an empty list.
  ASSERT_TRUE(srv.WaitSessions(1, 2s));
  auto s = srv.Sessions()[0];
  EXPECT_EQ(s.Path, "/central/GW-1");
  EXPECT_EQ(s.Authorization, "Basic R1ctMTo=");
  EXPECT_EQ(s.RequestedProtocols, "pakto1.0");

  // Frames both ways.
  ASSERT_TRUE(c.Write("[2,\"1\",\"Heartbeat\",{}]"));
  ASSERT_TRUE(srv.WaitFrames(1, 2s));
  EXPECT_EQ(srv.FrameTexts()[0], "[2,\"1\",\"Heartbeat\",{}]");
  ASSERT_TRUE(srv.Send("hello"));
  ASSERT_TRUE(ev.wait([&] { return ev.messages.size() == 1; }));
  EXPECT_EQ(ev.messages[0], "hello");
  c.Stop();
}

TEST(WsClient, RefusedUpgradeGivesHttpConnectionErrorAndNoRetry) {
  cs::ServerOptions o;
  o.RefuseStatus = 401;
  o.RefuseBody = "denied";
  cs::Server srv(o);
  srv.Start();
  ws::Client c;
  c.SetTimeoutConfig(fastConfig());
  auto st = c.Start(srv.URL() + "/GW-1");
  ASSERT_FALSE(st);
  // As gives null for an error of another type. This type means that the server did answer with
  // HTTP, unlike a dial that got no answer at all.
  auto* he = st.error().As<ws::HttpConnectionError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->HttpCode, 401);
  EXPECT_EQ(he->HttpStatus, "401 Unauthorized");
  EXPECT_EQ(he->Details, "denied");
  // The text is built from the message and the status line; the response body is found in Details.
  EXPECT_EQ(st.error().Text(), he->Message + ", http status: 401 Unauthorized");
  EXPECT_FALSE(he->Message.empty());
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.Write("x").error().Text(), "client is currently not connected, cannot send data");
  // With this configuration a first retry would be due after 50 ms and a second about 100 ms
  // later, so both would show up in the handshake count.
  std::this_thread::sleep_for(200ms);  // several back-off periods
  EXPECT_EQ(srv.Handshakes().size(), 1u);
}

TEST(WsClient, WrongCredentialsAndMissingSubprotocolAreRefused) {
  cs::ServerOptions o;
  o.BasicAuth = std::make_pair("GW-1", "secret");
  cs::Server srv(o);
  srv.Start();
  {
    ws::Client c;
    // Only the password is wrong here. The next block has the right password and lacks only the
    // subprotocol, so 401 and 400 each have a single cause.
    c.SetRequestedSubProtocol("pakto1.0");
    c.SetBasicAuth("GW-1", "wrong");
    auto st = c.Start(srv.URL() + "/GW-1");
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().As<ws::HttpConnectionError>(), nullptr);
    EXPECT_EQ(st.error().As<ws::HttpConnectionError>()->HttpCode, 401);
  }
  {
    ws::Client c;
    c.SetBasicAuth("GW-1", "secret");
    auto st = c.Start(srv.URL() + "/GW-1");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().As<ws::HttpConnectionError>()->HttpCode, 400);
  }
}

TEST(WsClient, ConnectionRefusedIsThePlatformError) {
  cs::Server srv;
  srv.Start();
  uint16_t port = srv.Port();
  // Starting and stopping a server yields a port number on which nothing listens any more, so the
  // dial is refused by the system and no HTTP error can arise.
  srv.Stop();
  ws::Client c;
  auto st = c.Start("ws://127.0.0.1:" + std::to_string(port) + "/GW-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().As<ws::HttpConnectionError>(), nullptr);
  EXPECT_NE(st.error().Text().find("127.0.0.1:" + std::to_string(port)), std::string::npos) << st.error().Text();
}

TEST(WsClient, HandshakeLimitEndsADialThatGetsNoAnswer) {
  // A listener whose backlog accepts the TCP connection but that never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays 0, so bind picks a free one; getsockname reads it back for the URL.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ws::Client c;
  auto cfg = fastConfig();
  cfg.HandshakeTimeout = 200ms;
  c.SetTimeoutConfig(cfg);
  auto t0 = std::chrono::steady_clock::now();
  auto st = c.Start("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/GW-1");
  auto took = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("handshake timed out"), std::string::npos) << st.error().Text();
  EXPECT_GE(took, 200ms);
  // The upper bound equals the HandshakeTimeout of fastConfig, so passing also shows that the 200
  // ms override was the limit in force.
  EXPECT_LT(took, 2s);
}

TEST(WsClient, TLSWithCAFileAndClientCertificate) {
  auto ca = cs::MakeCA("Test CA");
  auto server = cs::IssueCert(ca, "central", {"127.0.0.1"}, {"localhost"}, false);
  auto client = cs::IssueCert(ca, "GW-1", {}, {}, true);
  cs::ServerOptions o;
  o.TLS = true;
  o.CertPEM = server.CertPEM;
  o.KeyPEM = server.KeyPEM;
  // With a client CA set the server demands a client certificate, which the block without one
  // below relies on.
  o.ClientCAPEM = ca.CertPEM;
  cs::Server srv(o);
  srv.Start();

  ws::TLSConfig tls;
  tls.RootCAsPEM = {ca.CertPEM};
  tls.ClientCertPEM = client.CertPEM;
  tls.ClientKeyPEM = client.KeyPEM;
  EXPECT_EQ(ws::CountPEMCertificates(ca.CertPEM), 1);
  EXPECT_EQ(ws::CountPEMCertificates("no certificate here"), 0);
  ASSERT_TRUE(ws::CheckTLSConfig(tls));
  {
    auto c = ws::NewTLSClient(tls);
    c->SetTimeoutConfig(fastConfig());
    c->SetRequestedSubProtocol("pakto1.0");
    auto st = c->Start(srv.URL() + "/GW-1");
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE(srv.WaitSessions(1, 2s));
    EXPECT_NE(srv.Sessions()[0].ClientCertSubject.find("CN=GW-1"), std::string::npos);
    ASSERT_TRUE(c->TLSState());
    EXPECT_NE(c->TLSState()->PeerSubject.find("CN=central"), std::string::npos);
    ASSERT_TRUE(c->Write("over tls"));
    ASSERT_TRUE(srv.WaitFrames(1, 2s));
    c->Stop();
  }
  // Without the client certificate the server refuses the TLS handshake.
  {
    ws::TLSConfig noCert;
    noCert.RootCAsPEM = {ca.CertPEM};
    auto c = ws::NewTLSClient(noCert);
    c->SetRequestedSubProtocol("pakto1.0");
    // The error text is left open. Under TLS 1.3 the client can finish its side of the handshake
    // before the server's refusal arrives, so the failure may surface in a later read.
    EXPECT_FALSE(c->Start(srv.URL() + "/GW-1"));
  }
  // A server certificate from an unknown CA fails verification.
  {
    auto other = cs::MakeCA("Other CA");
    // Starts from the working configuration, so the root CA is the only difference and the failure
    // can come from nothing else.
    ws::TLSConfig wrong = tls;
    wrong.RootCAsPEM = {other.CertPEM};
    auto c = ws::NewTLSClient(wrong);
    c->SetRequestedSubProtocol("pakto1.0");
    auto st = c->Start(srv.URL() + "/GW-1");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find("certificate verify failed"), std::string::npos) << st.error().Text();
  }
  // A key that does not belong to the certificate is caught before dialling.
  ws::TLSConfig mismatch = tls;
  // Both PEM texts are valid on their own; only the pairing of key and certificate is wrong.
  mismatch.ClientKeyPEM = server.KeyPEM;
  EXPECT_FALSE(ws::CheckTLSConfig(mismatch));
}

TEST(WsClient, NoPongWithinPongWaitEndsTheConnectionAndReconnects) {
  cs::ServerOptions o;
  o.AnswerPings = false;
  cs::Server srv(o);
  srv.Start();
  auto cfg = fastConfig();
  cfg.PongWait = 300ms;
  cfg.RetryBackOffWaitMinimum = 100ms;
  Events ev;  // outlives the client, whose threads call into it
  ws::Client c;
  ev.attach(c);
  c.SetTimeoutConfig(cfg);
  c.SetRequestedSubProtocol("pakto1.0");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  ASSERT_TRUE(ev.wait([&] { return !ev.disconnects.empty(); }));
  auto down = std::chrono::steady_clock::now() - t0;
  // The clock starts before the dial and the pong wait can only start after it, so the measured
  // time cannot be shorter than PongWait.
  EXPECT_GE(down, 300ms);
  // A lost connection carries an error; a disconnect caused by Stop carries none.
  ASSERT_TRUE(ev.disconnects[0].has_value());
  EXPECT_NE(ev.disconnects[0]->Text().find("i/o timeout"), std::string::npos) << ev.disconnects[0]->Text();
  // The first attempt follows the back-off delay.
  ASSERT_TRUE(ev.wait([&] { return ev.reconnects == 1; }));
  {
    // The new connection gets no pongs either and will drop in turn, so the handlers may write
    // these times again while they are read here.
    std::lock_guard lk(ev.mu);
    EXPECT_GE(ev.reconnectedAt - ev.disconnectedAt, 100ms);
  }
  ASSERT_TRUE(srv.WaitSessions(2, 2s));
  c.Stop();
}

TEST(WsClient, PongsKeepTheConnectionAlive) {
  cs::Server srv;
  srv.Start();
  auto cfg = fastConfig();
  // A pong may be late by most of a second on a loaded machine; the connection lives
  // through two and a half pong waits, which it could not without them.
  cfg.PongWait = 1s;
  cfg.PingPeriod = 40ms;
  Events ev;  // outlives the client, whose threads call into it
  ws::Client c;
  ev.attach(c);
  c.SetTimeoutConfig(cfg);
  c.SetRequestedSubProtocol("pakto1.0");
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(c.IsConnected());
  // A wait of 1 ms serves as a check under the lock: it returns the value of the predicate as it
  // stands when the time is up.
  EXPECT_FALSE(ev.wait([&] { return !ev.disconnects.empty(); }, 1ms));
  // In 2.5 s about sixty pings are due at one per 40 ms, so 5 leaves wide room for a slow machine.
  EXPECT_GE(srv.Sessions()[0].PingsReceived, 5);
  c.Stop();
}

TEST(WsClient, ServerCloseReconnectsAndReportsOnlyUnexpectedCodes) {
  cs::Server srv;
  srv.Start();
  Events ev;  // outlives the client, whose threads call into it
  ws::Client c;
  ev.attach(c);
  c.SetTimeoutConfig(fastConfig());
  c.SetRequestedSubProtocol("pakto1.0");
  ErrorDrain drain(c, ev);
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  ASSERT_TRUE(srv.WaitSessions(1, 2s));

  ASSERT_TRUE(srv.Close(1000));
  ASSERT_TRUE(ev.wait([&] { return ev.reconnects == 1; }));
  ASSERT_EQ(ev.disconnects.size(), 1u);
  ASSERT_TRUE(ev.disconnects[0]);
  ASSERT_NE(ev.disconnects[0]->As<ws::CloseError>(), nullptr);
  EXPECT_EQ(ev.disconnects[0]->As<ws::CloseError>()->Code, 1000);
  // Close code 1000 still causes a disconnect and a reconnection, but it is not put into the error
  // queue; 4001 below is.
  EXPECT_TRUE(ev.errors.empty());

  // Sessions are counted over the server's life, closed ones included, so the second one is the
  // reconnection. It has to be registered before Close can act on it.
  ASSERT_TRUE(srv.WaitSessions(2, 2s));
  ASSERT_TRUE(srv.Close(4001, "go away"));
  ASSERT_TRUE(ev.wait([&] { return ev.reconnects == 2; }));
  // The errors arrive through the drain thread, which may lag behind the reconnected handler, so
  // they need a wait of their own.
  ASSERT_TRUE(ev.wait([&] { return !ev.errors.empty(); }));
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(ev.errors[0].rfind("read failed: websocket: close 4001", 0), 0u) << ev.errors[0];
  EXPECT_NE(ev.errors[0].find("go away"), std::string::npos);
  c.Stop();
}

TEST(WsClient, StopSendsOneNormalCloseAndDoesNotReconnect) {
  cs::Server srv;
  srv.Start();
  Events ev;  // outlives the client, whose threads call into it
  ws::Client c;
  ev.attach(c);
  c.SetTimeoutConfig(fastConfig());
  c.SetRequestedSubProtocol("pakto1.0");
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  ASSERT_TRUE(srv.WaitSessions(1, 2s));
  c.Stop();
  EXPECT_FALSE(c.IsConnected());
  ASSERT_TRUE(ev.wait([&] { return ev.disconnects.size() == 1; }));
  // An empty value tells the owner that the connection ended by its own Stop.
  EXPECT_FALSE(ev.disconnects[0].has_value());
  ASSERT_TRUE(srv.WaitClosed(2s));
  EXPECT_EQ(srv.Sessions()[0].CloseCode, 1000);
  c.Stop();  // a second Stop changes nothing
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.Sessions().size(), 1u);
  EXPECT_FALSE(ev.wait([&] { return ev.reconnects != 0; }, 1ms));
  EXPECT_FALSE(c.Write("late"));
}

TEST(WsClient, StopDuringTheReconnectionWaitEndsTheLoop) {
  cs::Server srv;
  srv.Start();
  auto cfg = fastConfig();
  // The longer minimum leaves time to call Stop while the client is still waiting for its first
  // retry.
  cfg.RetryBackOffWaitMinimum = 300ms;
  Events ev;  // outlives the client, whose threads call into it
  ws::Client c;
  ev.attach(c);
  c.SetTimeoutConfig(cfg);
  c.SetRequestedSubProtocol("pakto1.0");
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  ASSERT_TRUE(srv.WaitSessions(1, 2s));
  ASSERT_TRUE(srv.Drop());
  ASSERT_TRUE(ev.wait([&] { return ev.disconnects.size() == 1; }));
  ASSERT_TRUE(ev.disconnects[0]);
  c.Stop();
  // Outlasts the 300 ms wait, so a loop that survived Stop would have dialled by now. Handshakes
  // counts refused attempts as well, so even a failed dial would be seen.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(srv.Handshakes().size(), 1u);
  EXPECT_FALSE(ev.wait([&] { return ev.reconnects != 0; }, 1ms));
}

TEST(WsClient, FailedReconnectionsAreReportedAndRetried) {
  cs::Server srv;
  srv.Start();
  Events ev;  // outlives the client, whose threads call into it
  ws::Client c;
  ev.attach(c);
  c.SetTimeoutConfig(fastConfig());
  c.SetRequestedSubProtocol("pakto1.0");
  ErrorDrain drain(c, ev);
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  ASSERT_TRUE(srv.WaitSessions(1, 2s));
  // The refusal is set before the drop, so that the first retry already meets it.
  srv.SetRefuse(503, "maintenance");
  ASSERT_TRUE(srv.Drop());
  // Two errors show that the loop goes on after a failed attempt. The waits so far were 50 and 100
  // ms, so the next attempt is due about 200 ms later, well within the 5 s that the wait below
  // allows.
  ASSERT_TRUE(ev.wait([&] { return ev.errors.size() >= 2; }));
  EXPECT_EQ(ev.errors[0].rfind("reconnection failed: ", 0), 0u);
  EXPECT_NE(ev.errors[0].find("http status: 503 Service Unavailable"), std::string::npos) << ev.errors[0];
  srv.SetRefuse(0, "");
  ASSERT_TRUE(ev.wait([&] { return ev.reconnects == 1; }));
  EXPECT_TRUE(c.IsConnected());
  c.Stop();
}

TEST(WsClient, HandlerRunsOneMessageAtATimeWithoutBlockingWritesOrPings) {
  cs::Server srv;
  srv.Start();
  ws::Client c;
  c.SetTimeoutConfig(fastConfig());
  c.SetRequestedSubProtocol("pakto1.0");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> seen;
  std::atomic<int> inside{0}, maxInside{0};
  c.SetMessageHandler([&](const std::string& m) -> ws::Status {
    int now = ++inside;
    // Records the highest number of handler calls running at once; it stays 1 if messages are
    // handed over one by one.
    maxInside = std::max(maxInside.load(), now);
    std::unique_lock lk(mu);
    seen.push_back(m);
    cv.notify_all();
    // Waiting gives up mu, so the test can inspect seen while the handler is blocked. release
    // stays true once set, and later calls pass straight through.
    cv.wait(lk, [&] { return release; });
    --inside;
    if (m == "bad") return ws::Fail("boom");
    return {};
  });
  Events ev;
  ErrorDrain drain(c, ev);
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  ASSERT_TRUE(srv.WaitSessions(1, 2s));
  for (const char* m : {"one", "two", "bad"}) ASSERT_TRUE(srv.Send(m));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 2s, [&] { return seen.size() == 1; }));
  }
  // The handler blocks; writes and pings of other threads still flow.
  int pings = srv.Sessions()[0].PingsReceived;
  ASSERT_TRUE(c.Write("while blocked"));
  ASSERT_TRUE(srv.WaitFrames(1, 2s));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return srv.Sessions()[0].PingsReceived > pings; }));
  {
    std::lock_guard lk(mu);
    // "two" has been sent long before, yet it must not reach the handler while "one" is still
    // inside.
    EXPECT_EQ(seen.size(), 1u);
    release = true;
  }
  cv.notify_all();
  // The error belongs to "bad", the last message, so its arrival also means that the two before it
  // have been handled.
  ASSERT_TRUE(ev.wait([&] { return !ev.errors.empty(); }));
  EXPECT_EQ(ev.errors[0], "handle failed: boom");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "bad"}));
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_TRUE(c.IsConnected());
  c.Stop();
}

// Replies written from inside the handler, through a burst larger than the inbox (reading
// pauses and resumes), keep their order; a Stop from inside the handler ends the connection.
TEST(WsClient, HandlerRepliesKeepOrderThroughAFullInboxAndAStopFromInsideEnds) {
  cs::Server srv;
  srv.Start();
  ws::Client c;
  c.SetTimeoutConfig(fastConfig());
  c.SetRequestedSubProtocol("pakto1.0");
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> stopped{false};
  c.SetMessageHandler([&](const std::string& m) -> ws::Status {
    if (m == "stop") {
      // Stop runs on the thread that called the handler, so it must not wait for that handler to
      // finish. The flag is set only once Stop has returned.
      c.Stop();
      stopped = true;
      return {};
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });  // the first call holds the rest in the inbox
    // The result of the write becomes the handler's own status, so a failed reply counts as a
    // failed message.
    return c.Write("echo " + m);
  });
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  ASSERT_TRUE(srv.WaitSessions(1, 2s));
  constexpr int kBurst = 40;
  // The burst is sent while the first call is held, so the messages pile up on the client's side
  // before a single reply goes out.
  for (int i = 0; i < kBurst; i++) ASSERT_TRUE(srv.Send(std::to_string(i)));
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(srv.WaitFrames(kBurst, 5s));
  auto frames = srv.FrameTexts();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kBurst));
  for (int i = 0; i < kBurst; i++) EXPECT_EQ(frames[i], "echo " + std::to_string(i));
  ASSERT_TRUE(srv.Send("stop"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stopped.load(); }));
  EXPECT_TRUE(srv.WaitClosed(2s));
  EXPECT_FALSE(c.IsConnected());
}

TEST(WsClient, ConcurrentWritesArriveWholeAndInOrderPerWriter) {
  cs::Server srv;
  srv.Start();
  ws::Client c;
  c.SetTimeoutConfig(fastConfig());
  c.SetRequestedSubProtocol("pakto1.0");
  ASSERT_TRUE(c.Start(srv.URL() + "/GW-1"));
  constexpr int kWriters = 4, kEach = 50;
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; w++) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < kEach; i++) ASSERT_TRUE(c.Write(std::to_string(w) + ":" + std::to_string(i)));
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(srv.WaitFrames(kWriters * kEach, 5s));
  // Holds the next number expected from each writer. Frames of different writers may interleave
  // freely; only the order within one writer is checked.
  std::vector<int> next(kWriters, 0);
  for (const auto& f : srv.FrameTexts()) {
    int w = std::stoi(f.substr(0, f.find(':')));
    int i = std::stoi(f.substr(f.find(':') + 1));
    // A frame "2:17" gives w = 2 and i = 17 and passes only if next[2] is 17, which then becomes
    // 18. A lost, repeated or reordered frame breaks the count.
    EXPECT_EQ(i, next[w]++) << f;
  }
  c.Stop();
}
