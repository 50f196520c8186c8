// The link's lifecycle against a test central system on loopback: start-up, boot
// notification, heartbeats, retries and the TLS set-up.
#include <future>

#include "cs_server/certs.h"
#include "gateway_fixture.h"

namespace gwtest {
namespace {

using LinkTest = GatewayTest;

TEST_F(LinkTest, StartUpWaitsUntilTheCentralSystemIsReachedThenBootsAndBeats) {
  CentralSystem cs(BasicAuthOptions("gw-7", "s3cret-pw"));
  cs.server.SetRefuse(503, "maintenance");
  cs.SetBoot("Accepted", 1);
  Publish();
  auto started = std::async(std::launch::async, [&] {
    return gateway::InitQelvoGateway(cfg_.GatewayId, cs.server.URL(), Settings());
  });
  // Refused attempts: one at once, then one per retry period, and start-up keeps waiting.
  ASSERT_TRUE(cs.server.WaitHandshakes(3, 3s));
  EXPECT_EQ(started.wait_for(0ms), std::future_status::timeout);
  cs.server.SetRefuse(0, "");
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  handler_ = started.get();
  EXPECT_TRUE(handler_->IsConnectedToCS());

  auto boots = Calls(cs.server, "BootNotification");
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].payload, (json{{"qelvoGatewayModel", "QX-200"}, {"firmwareVersion", "4.5.6"}}));
  auto hs = cs.server.Handshakes();
  EXPECT_EQ(hs.back().Path, "/gw-7");
  EXPECT_EQ(hs.back().RequestedProtocols, "pakto1.0");
  EXPECT_EQ(hs.back().Authorization, "Basic Z3ctNzpzM2NyZXQtcHc=");  // gw-7:s3cret-pw

  // The accepted interval of 1 s drives the heartbeats and doubles into the watchdog period:
  // the periods are read back exactly, and the beats only have to repeat (arrival times on a
  // loaded machine say nothing about the period).
  EXPECT_EQ(handler_->HeartbeatInterval(), 1s);
  EXPECT_EQ(handler_->heartbeatTicker.Period(), 1s);
  EXPECT_EQ(handler_->watchDogInterval.Period(), 2s);
  ASSERT_TRUE(cs.server.WaitFor([&] { return Calls(cs.server, "Heartbeat").size() >= 2; }, 10s));
  EXPECT_TRUE(log_->Has("connected to central system: " + cs.server.URL()));
  EXPECT_TRUE(log_->Has("BootNotification-Request successful: {CurrentTime:"));
  // The clock is set from the boot answer.
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(dir_ / "date-calls"); }, 1s));
  EXPECT_EQ(log_->Text().find("s3cret-pw"), std::string::npos);
}

TEST_F(LinkTest, PendingBootReturnsWithoutHeartbeatsAndRetries) {
  CentralSystem cs;
  cs.SetBoot("Pending", 1);
  cfg_.DisableStatusNotification = false;
  cfg_.StatusReadIntervalSec = 1;
  settings_.initialHeartbeatInterval = 100ms;
  settings_.initialWatchdogPeriod = 100ms;
  settings_.connectRetry = 300ms;
  configs::SetServiceConfigInstance({{RhewaService("s1", ClosedPort())}});
  StartGateway(cs);
  EXPECT_FALSE(handler_->IsConnectedToCS());
  // The connect task sends the boot notification again on the next retry (same connection).
  ASSERT_TRUE(cs.server.WaitFor([&] { return Calls(cs.server, "BootNotification").size() >= 3; }, 3s));
  EXPECT_TRUE(Calls(cs.server, "Heartbeat").empty());
  EXPECT_TRUE(Calls(cs.server, "StatusNotification").empty());
  EXPECT_EQ(cs.server.Sessions().size(), 1u);
  EXPECT_FALSE(log_->Has("not accepted: status"));
}

TEST_F(LinkTest, IntervalZeroKeepsTheCurrentHeartbeatPeriod) {
  CentralSystem cs;
  cs.SetBoot("Accepted", 0);
  settings_.initialHeartbeatInterval = 300ms;
  StartGateway(cs);
  EXPECT_EQ(handler_->HeartbeatInterval(), 300ms);
  EXPECT_EQ(handler_->watchDogInterval.Period(), 600ms);
  ASSERT_TRUE(cs.server.WaitFor([&] { return Calls(cs.server, "Heartbeat").size() >= 3; }, 3s));
  EXPECT_TRUE(handler_->IsConnectedToCS());
}

TEST_F(LinkTest, HeartbeatAnswerSetsLastHeartbeatToTheCentralSystemsClock) {
  CentralSystem cs;
  cs.SetBoot("Accepted", 1);
  auto csTime = common::Now() - 2s;
  cs.Answer("Heartbeat", [&](const json&) -> std::optional<json> {
    return json{{"currentTime", common::FormatRFC3339Nano(csTime)}};
  });
  StartGateway(cs);
  ASSERT_TRUE(cs.server.WaitFor([&] { return Calls(cs.server, "Heartbeat").size() >= 1; }, 3s));
  ASSERT_TRUE(WaitUntil(
      [&] { return std::chrono::abs(handler_->LastHeartbeat() - csTime) < 1s; }, 2s));
}

TEST_F(LinkTest, FailedHeartbeatMarksTheLinkDownAndTheConnectTaskBootsAgain) {
  CentralSystem cs;
  cs.SetBoot("Accepted", 1);
  std::atomic<int> beats{0};
  cs.Answer("Heartbeat", [&](const json&) -> std::optional<json> {
    if (++beats == 1) return json{{"callError", "InternalError"}};
    return json{{"currentTime", common::FormatRFC3339Nano(common::Now())}};
  });
  StartGateway(cs);
  ASSERT_TRUE(log_->WaitFor("Error sending heartbeat: ", 4s)) << log_->Text();
  ASSERT_TRUE(cs.server.WaitFor([&] { return Calls(cs.server, "BootNotification").size() >= 2; }, 3s));
  ASSERT_TRUE(WaitUntil([&] { return handler_->IsConnectedToCS(); }, 2s));
}

// TLS: a CA file without certificates leaves the system pool alone, which does not know the
// test CA; a client certificate that cannot be read is reported and left out.
TEST_F(LinkTest, TlsWithoutUsableCaFileOrClientCertificate) {
  auto ca = cs::MakeCA("test ca");
  auto server = cs::IssueCert(ca, "127.0.0.1", {"127.0.0.1"}, {}, false);
  cs::ServerOptions o;
  o.TLS = true;
  o.CertPEM = server.CertPEM;
  o.KeyPEM = server.KeyPEM;
  CentralSystem cs(o);
  WriteFile(dir_ / "empty-ca.pem", "no certificates here\n");
  cfg_.TlsEnabled = true;
  cfg_.CaCertificate = (dir_ / "empty-ca.pem").string();
  cfg_.ClientCertificate = (dir_ / "missing-cert.pem").string();
  cfg_.ClientCertificateKey = (dir_ / "missing-key.pem").string();
  Publish();
  auto gw = gateway::setupTlsQelvoGateway("gw-7", Settings());
  EXPECT_TRUE(log_->Has("no ca.cert file found, will use system CA certificates")) << log_->Text();
  EXPECT_TRUE(log_->Has("couldn't load client TLS certificate: ")) << log_->Text();
  EXPECT_TRUE(log_->Has("Setup Secured QelvoGateway with ID: gw-7"));
  auto st = gw->Start(cs.server.URL());
  EXPECT_FALSE(st);
  gw->Stop();
}

TEST_F(LinkTest, TlsWithCaFileAndClientCertificateSendsNoBasicCredentials) {
  auto ca = cs::MakeCA("test ca");
  auto server = cs::IssueCert(ca, "127.0.0.1", {"127.0.0.1"}, {}, false);
  auto client = cs::IssueCert(ca, "gw-7", {}, {}, true);
  cs::ServerOptions o;
  o.TLS = true;
  o.CertPEM = server.CertPEM;
  o.KeyPEM = server.KeyPEM;
  o.ClientCAPEM = ca.CertPEM;
  CentralSystem cs(o);
  WriteFile(dir_ / "ca.pem", ca.CertPEM);
  WriteFile(dir_ / "client.pem", client.CertPEM);
  WriteFile(dir_ / "client.key", client.KeyPEM);
  cfg_.TlsEnabled = true;
  cfg_.CaCertificate = (dir_ / "ca.pem").string();
  cfg_.ClientCertificate = (dir_ / "client.pem").string();
  cfg_.ClientCertificateKey = (dir_ / "client.key").string();
  StartGateway(cs);
  EXPECT_TRUE(handler_->IsConnectedToCS());
  auto sessions = cs.server.Sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back().Authorization, "");
  EXPECT_NE(sessions.back().ClientCertSubject.find("gw-7"), std::string::npos);
  EXPECT_FALSE(log_->Has("no ca.cert file found"));
}

}  // namespace
}  // namespace gwtest
