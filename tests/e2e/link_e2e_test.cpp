// The link to the central system through the real binary: what a central system sees of
// start-up, heartbeats, statuses, remote configuration, triggers, firmware updates, the
// watchdog, reconnection and TLS.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cs_server/certs.h"
#include "cs_server/server.h"
#include "e2e/harness.h"
#include "support/central_system.h"
#include "support/net.h"
#include "support/packed.h"
#include "support/text.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The packed service list as a central system builds it: JSON, gzip, base64.
std::string Pack(const json& services) { return testsupport::PackText(json{{"Services", services}}.dump()); }

using testsupport::BasicAuthOptions;
using testsupport::CentralSystem;
using testsupport::ClosedPort;
using testsupport::Listener;

// The port is a string because Start reads it as one; the protocol, type and address match the
// constants Start writes into the service file.
json Service(const std::string& id, const std::string& port) {
  return json{{"identifier", id}, {"protocol", "tcp"}, {"type", "rhewa"}, {"ip_address", "127.0.0.1"}, {"port", port}};
}

// Settings and environment changes take effect only when made before Start, which writes both
// configuration files and then launches the gateway. The harness is a member, so its directory
// lasts through TearDown and is removed with the fixture.
class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = {
        {"gateway_identifier", "gw-e2e"},   {"gateway_password", "e2e-pass"}, {"gateway_model", "QX-200"},
        {"firmware_version", "4.5.6"},      {"client_ipaddress", "10.1.2.3"}, {"status_read_interval_seconds", "1"},
        {"disable_statusnotification", "false"},
    };
    // Never this machine's clock: `date` is a script that records its arguments.
    h_.WriteFile("bin/fake-date", "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> \"$HOME/date-calls\"\n", 0755);
    // The script must be executable and its full path is passed, so the gateway does not depend on
    // PATH to find it.
    h_.SetEnv("QELVO_DATE_PROGRAM", h_.Path("bin/fake-date"));
    h_.SetEnv("QELVO_CONNECT_RETRY_MS", "300");
    h_.SetEnv("QELVO_STATUS_DELAY_MAX_MS", "50");
    h_.SetEnv("QELVO_FIRMWARE_INSTALL_WAIT_MS", "200");
    // Keeps the firmware image inside the working directory, from where the update test reads it.
    h_.SetEnv("QELVO_FIRMWARE_TARGET", h_.Path("out.bin"));
    h_.SetEnv("QELVO_WS_RETRY_MIN_MS", "100");
    h_.SetEnv("QELVO_WS_RETRY_UNIT_MS", "5");
  }
  void TearDown() override {
    // Does nothing if the test has already seen the process end; otherwise SIGINT comes first and
    // a kill follows after the default five seconds.
    h_.Stop(SIGINT);
  }

  void Start(const std::string& url, const json& services) {
    std::string yaml;
    // Each setting becomes one unquoted "key: value" line, so values must be plain YAML scalars.
    for (const auto& [k, v] : settings_) yaml += k + ": " + v + "\n";
    yaml += "control_centre_url: " + url + "\n";
    h_.WriteFile("pakto-scale-config.yaml", yaml);
    std::string svc = "services:\n";
    for (const auto& s : services) {
      // The indentation in these strings is YAML structure: the continuation lines must line up
      // with "identifier" to belong to the same list entry.
      svc += "  - identifier: " + s["identifier"].get<std::string>() + "\n    protocol: tcp\n    type: rhewa\n"
             "    ip_address: 127.0.0.1\n    port: \"" + s["port"].get<std::string>() + "\"\n";
    }
    // Without entries the key alone would mean null, so an explicit empty list is written instead.
    if (services.empty()) svc = "services: []\n";
    h_.WriteFile("scale-config.yaml", svc);
    h_.Start({"-config-path", h_.Dir()});
  }

  e2e::Harness h_;
  std::map<std::string, std::string> settings_;
};

TEST_F(GatewayE2E, BootHeartbeatsAndStatusPerService) {
  // The user and password equal the identifier and password in settings_, and the 1 is the
  // heartbeat interval given in the boot answer.
  CentralSystem cs(BasicAuthOptions("gw-e2e", "e2e-pass"), 1);
  Listener up;
  // The period before the boot answer is ten minutes, so any two beats come at the answer's
  // 1 s interval (the period itself is checked exactly in-process).
  h_.SetEnv("QELVO_HEARTBEAT_INITIAL_MS", "600000");
  Start(cs.server.URL(), json::array({Service("scale-up", up.Port()), Service("scale-down", ClosedPort())}));

  // If the boot answer's interval were ignored, the ten-minute period would let this wait run out.
  ASSERT_TRUE(cs.WaitCalls("Heartbeat", 2, 20s)) << h_.Describe();
  auto boots = cs.Calls("BootNotification");
  // Once accepted, the boot notification is not repeated while heartbeats go on.
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].payload, (json{{"qelvoGatewayModel", "QX-200"}, {"firmwareVersion", "4.5.6"}}));
  EXPECT_EQ(cs.server.Handshakes().back().Path, "/gw-e2e");

  // Four statuses are two full passes over two services; the slices below ignore whatever a third
  // pass has added.
  ASSERT_TRUE(cs.server.WaitFor([&] { return cs.Statuses().size() >= 4; }, 6s)) << h_.Describe();
  auto st = cs.Statuses();
  EXPECT_EQ(std::vector<std::string>(st.begin(), st.begin() + 2),
            (std::vector<std::string>{"scale-up=Available", "scale-down=Faulted"}));
  EXPECT_EQ(std::vector<std::string>(st.begin() + 2, st.begin() + 4),
            (std::vector<std::string>{"scale-up=Available", "scale-down=Faulted"}));
  // The recorded line has the form "first|second", so this matches a call whose first argument is
  // exactly --set.
  EXPECT_TRUE(h_.WaitForFile("date-calls", "--set|", 2s));
  EXPECT_TRUE(h_.Running());
  EXPECT_EQ(h_.Output().find("e2e-pass"), std::string::npos);
}

// The request tables (every key, refusal, trigger and download failure) are checked in-process;
// here one case per area shows the wiring through the real process: its files, its log and
// what ends it.
TEST_F(GatewayE2E, RemoteConfigurationRewritesTheServiceFile) {
  settings_["disable_statusnotification"] = "true";
  CentralSystem cs;
  Listener up, up2;
  Start(cs.server.URL(), json::array({Service("scale-a", up.Port())}));
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 1, 8s)) << h_.Describe();
  // Seeing the boot call does not mean its answer has been handled; the log line marks the point
  // from which the test sends its own calls.
  ASSERT_TRUE(h_.WaitForOutput("connected to central system", 5s));

  // The new list has one reachable and one closed port, so the status pass must show both
  // outcomes, in list order.
  const std::string packed = Pack(json::array({Service("scale-b", up2.Port()), Service("scale-c", ClosedPort())}));
  auto r = cs.Call("ChangeConfiguration", json{{"key", "scale-services"}, {"value", packed}});
  ASSERT_EQ(r[0], 3) << r << h_.Describe();
  EXPECT_EQ(r[2]["status"], "Accepted");
  EXPECT_TRUE(h_.WaitForFile("scale-config.yaml", "scale-c", 2s)) << h_.ReadFile("scale-config.yaml");
  // The old service must be gone, which shows that the file is replaced and not extended.
  EXPECT_EQ(h_.ReadFile("scale-config.yaml").find("scale-a"), std::string::npos);
  // One status pass over the new list, although the periodic reader is off.
  ASSERT_TRUE(cs.server.WaitFor([&] { return cs.Statuses().size() >= 2; }, 5s));
  EXPECT_EQ(cs.Statuses(), (std::vector<std::string>{"scale-b=Available", "scale-c=Faulted"}));

  // Asks for one known and one unknown key together: the known one comes back with its value, the
  // other is listed by name under unknownKey.
  auto named = cs.Call("GetConfiguration", json{{"key", {"scale-services", "Unknown-Key"}}});
  ASSERT_EQ(named[0], 3) << named;
  ASSERT_EQ(named[2]["configurationKey"].size(), 1u) << named;
  // The value must be the very text that was sent, not the list packed again.
  EXPECT_EQ(named[2]["configurationKey"][0]["value"], packed);
  EXPECT_EQ(named[2]["unknownKey"], json::array({"Unknown-Key"}));
  // Configuration values never reach the log.
  EXPECT_EQ(h_.Output().find(packed.substr(0, 20)), std::string::npos);
  EXPECT_NE(h_.Output().find("changed configuration for parameter scale-services"), std::string::npos);
}

TEST_F(GatewayE2E, TriggeredMessageThatIsRefusedEndsTheProcess) {
  // Status calls would shift the index used below, so the periodic reader is off.
  settings_["disable_statusnotification"] = "true";
  CentralSystem cs;
  Start(cs.server.URL(), json::array());
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 1, 8s)) << h_.Describe();
  ASSERT_TRUE(h_.WaitForOutput("connected to central system", 5s));

  // The current count is the index of the next call, so Calls()[before] is the first one after the
  // trigger.
  size_t before = cs.Calls().size();
  auto r = cs.Call("TriggerMessage", json{{"requestedMessage", "Heartbeat"}});
  ASSERT_EQ(r[0], 3) << r << h_.Describe();
  EXPECT_EQ(r[2]["status"], "Accepted");
  ASSERT_TRUE(cs.server.WaitFor([&] { return cs.Calls().size() > before; }, 5s)) << h_.Describe();
  EXPECT_EQ(cs.Calls()[before].action, "Heartbeat");
  // Answered before the answer changes: a call is visible here before the central system
  // has chosen its answer.
  ASSERT_TRUE(h_.WaitForOutput("clock synchronized", 10s)) << h_.Describe();

  // A triggered message the central system refuses ends the process.
  cs.Answer("Heartbeat", [](const json&) -> std::optional<json> { return json{{"callError", "InternalError"}}; });
  // Accepted only means that the trigger was taken; the heartbeat it causes is refused afterwards,
  // and that refusal ends the process.
  r = cs.Call("TriggerMessage", json{{"requestedMessage", "Heartbeat"}});
  EXPECT_EQ(r[2]["status"], "Accepted");
  auto exit = h_.WaitExit(5s);
  ASSERT_TRUE(exit) << h_.Describe();
  // A normal exit with code 1 is required; an end by signal would leave exited false.
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(h_.Stderr().find("level=fatal"), std::string::npos) << h_.Describe();
}

TEST_F(GatewayE2E, UpdateFirmwareWritesTheTarget) {
  settings_["disable_statusnotification"] = "true";
  httplib::Server fw;
  fw.Get("/fw.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("firmware image v2", "application/octet-stream");
  });
  // The port is bound, and so known, before the serving thread starts.
  int port = fw.bind_to_any_port("127.0.0.1");
  std::thread t([&] { fw.listen_after_bind(); });
  CentralSystem cs;
  Start(cs.server.URL(), json::array());
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 1, 8s)) << h_.Describe();
  ASSERT_TRUE(h_.WaitForOutput("connected to central system", 5s));

  // Reads the statuses from the record on each call, so the same function serves both the wait and
  // the final comparison.
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& c : cs.Calls("FirmwareStatusNotification")) out.push_back(c.payload["status"]);
    return out;
  };
  // The retrieve date is an hour away while the wait below is five seconds, so the download has to
  // begin without waiting for that date.
  auto r = cs.Call("UpdateFirmware", json{{"location", "http://127.0.0.1:" + std::to_string(port) + "/fw.bin"},
                                          {"retrieveDate", testsupport::UTCNowText(3600s)}});
  ASSERT_EQ(r[0], 3) << r;
  ASSERT_TRUE(cs.server.WaitFor([&] { return statuses().size() >= 4; }, 5s)) << h_.Describe();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Downloading", "Downloaded", "Installing", "Installed"}));
  // The file appears under the name set in QELVO_FIRMWARE_TARGET with exactly the served bytes.
  EXPECT_EQ(h_.ReadFile("out.bin"), "firmware image v2");
  EXPECT_TRUE(h_.Running());
  // Stopping the server lets its thread return; the thread must be joined before it is destroyed.
  fw.stop();
  t.join();
}

TEST_F(GatewayE2E, WatchdogEndsTheProcessWhenHeartbeatsGoUnanswered) {
  settings_["disable_statusnotification"] = "true";
  CentralSystem cs({}, 1);
  // Heartbeats are received but get no answer, from the very first one, because the function is
  // replaced before the gateway starts.
  cs.Answer("Heartbeat", [](const json&) -> std::optional<json> { return std::nullopt; });
  Start(cs.server.URL(), json::array());
  auto exit = h_.WaitExit(10s);
  ASSERT_TRUE(exit) << h_.Describe();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(h_.Stderr().find("Connection was broken -> watchdog: no heartbeat received for "), std::string::npos)
      << h_.Describe();
  // Shows that the gateway did send a heartbeat, so the missing answer is what set off the
  // watchdog.
  EXPECT_GE(cs.Calls("Heartbeat").size(), 1u);
}

TEST_F(GatewayE2E, ReconnectsAfterTheCentralSystemDropsTheLink) {
  settings_["disable_statusnotification"] = "true";
  CentralSystem cs({}, 1);
  Start(cs.server.URL(), json::array());
  // The link is dropped only after a heartbeat, when the first session is known to be fully
  // working.
  ASSERT_TRUE(cs.WaitCalls("Heartbeat", 1, 8s)) << h_.Describe();
  ASSERT_TRUE(cs.server.Drop());
  ASSERT_TRUE(cs.server.WaitSessions(2, 5s)) << h_.Describe();
  // The record still holds the first session's heartbeats, so the id of the newest session is
  // needed to recognise one sent after the reconnect.
  int second = cs.server.Sessions().back().Id;
  ASSERT_TRUE(cs.server.WaitFor(
      [&] {
        for (const auto& c : cs.Calls("Heartbeat")) {
          if (c.session == second) return true;
        }
        return false;
      },
      5s))
      << h_.Describe();
  // Losing the link must be survived by the same process, not by a restart.
  EXPECT_TRUE(h_.Running());
}

TEST_F(GatewayE2E, PendingBootSendsNoHeartbeats) {
  CentralSystem cs;
  // The interval is 1, so a gateway that took Pending for Accepted would send heartbeats well
  // within the waits below.
  cs.SetBoot("Pending", 1);
  Listener up;
  Start(cs.server.URL(), json::array({Service("scale-up", up.Port())}));
  // Start-up goes on; the connect task asks again on every retry.
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 3, 8s)) << h_.Describe();
  // Two more retries are time the gateway demonstrably ran: a stray heartbeat would be in by then.
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 5, 30s)) << h_.Describe();
  EXPECT_TRUE(cs.Calls("Heartbeat").empty());
  // Statuses are enabled and the service's port is open, so only the pending boot can hold them
  // back.
  EXPECT_TRUE(cs.Statuses().empty());
  EXPECT_TRUE(h_.Running());
}

TEST_F(GatewayE2E, TlsWithCaFileAndClientCertificate) {
  settings_["disable_statusnotification"] = "true";
  auto ca = cs::MakeCA("e2e ca");
  // The last argument is false for the server's certificate and true for the client's; the
  // server's is issued for the loopback address.
  auto server = cs::IssueCert(ca, "127.0.0.1", {"127.0.0.1"}, {}, false);
  auto client = cs::IssueCert(ca, "gw-e2e", {}, {}, true);
  cs::ServerOptions o;
  o.TLS = true;
  o.CertPEM = server.CertPEM;
  o.KeyPEM = server.KeyPEM;
  // The same authority is used in both directions, as the server's check on clients and as the
  // gateway's ca_certificate.
  o.ClientCAPEM = ca.CertPEM;
  CentralSystem cs(o, 1);
  h_.WriteFile("tls/ca.pem", ca.CertPEM);
  h_.WriteFile("tls/client.pem", client.CertPEM);
  // The private key is readable by its owner only.
  h_.WriteFile("tls/client.key", client.KeyPEM, 0600);
  // settings_ is written to the configuration file by Start, so the TLS entries have to be added
  // before it.
  settings_["tls_enabled"] = "true";
  settings_["ca_certificate"] = h_.Path("tls/ca.pem");
  settings_["client_certificate"] = h_.Path("tls/client.pem");
  settings_["client_certificate_key"] = h_.Path("tls/client.key");
  Start(cs.server.URL(), json::array());
  ASSERT_TRUE(cs.WaitCalls("Heartbeat", 1, 8s)) << h_.Describe();
  auto s = cs.server.Sessions().back();
  // Although settings_ still holds a password, the client certificate takes its place and no
  // Authorization header is expected.
  EXPECT_EQ(s.Authorization, "");
  // The subject seen by the server contains the gateway's identifier, so the certificate was
  // really presented in the handshake.
  EXPECT_NE(s.ClientCertSubject.find("gw-e2e"), std::string::npos) << s.ClientCertSubject;
  EXPECT_NE(h_.Output().find("Setup Secured QelvoGateway with ID: gw-e2e"), std::string::npos);
}

}  // namespace
