// The link to the central system through the real binary: what a central system sees of
// start-up, heartbeats, statuses, remote configuration, triggers, firmware updates, the
// watchdog, reconnection and TLS.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cs_server/certs.h"
#include "cs_server/server.h"
#include "e2e/harness.h"
#include "support/net.h"
#include "support/packed.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The shift is added before formatting, so UTCNow(3600s) yields a time one hour ahead. gmtime_r
// fills the local tm instead of a shared static one, so answer functions and the test body can
// call this at the same time.
std::string UTCNow(std::chrono::seconds shift = 0s) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + shift);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The formatted text is 20 characters for a four-digit year, plus the terminator, so 32 bytes
  // leave room.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The packed service list as a central system builds it: JSON, gzip, base64.
std::string Pack(const json& services) { return testsupport::PackText(json{{"Services", services}}.dump()); }

// A loopback port that accepts connections, as a scale terminal does.
class Listener {
 public:
  // The port in the zeroed address stays 0, which makes the kernel pick a free one. Nothing calls
  // accept: the kernel completes the handshake for connections waiting in the backlog, and that is
  // enough for a connect to succeed.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // getsockname reads the port the kernel chose; len goes in as the buffer size and comes back
    // as the address size.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order and must be converted before it is printed as text.
    port_ = ntohs(a.sin_port);
  }
  // From here on the port refuses connections, so a test keeps its Listener alive for as long as
  // it expects the service to be Available.
  ~Listener() { ::close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

using testsupport::ClosedPort;

// The central system: answers the gateway's calls (a function per action may replace the
// default answer; no value means no answer, {"callError": code} a call error) and sends calls.
class CentralSystem {
 public:
  // The handler and the default answers are in place before the server starts, so even the first
  // frame of the first connection finds its answer.
  explicit CentralSystem(cs::ServerOptions o = {}) : server(std::move(o)) {
    server.SetHandler([this](int, const std::string& frame) -> std::vector<std::string> {
      // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
      // array and is dropped by the next check.
      auto j = json::parse(frame, nullptr, false);
      // A call is [2, id, action, payload]. Answers to calls sent by Call start with 3 or 4 and
      // get no reply here; Call finds them in the frames the server has recorded.
      if (!j.is_array() || j.size() != 4 || j[0] != 2) return {};
      std::function<std::optional<json>(const json&)> fn;
      {
        // The function is copied under the lock and run after its release, so an answer function
        // may call Answer itself without a deadlock.
        std::lock_guard lk(mu_);
        if (auto it = answers_.find(j[2].get<std::string>()); it != answers_.end()) fn = it->second;
      }
      // An action without a function gets an empty object as its result. A function that returns
      // no value leaves the call unanswered, which is how the watchdog test starves the gateway.
      std::optional<json> a = fn ? fn(j[3]) : std::optional<json>(json::object());
      if (!a) return {};
      // For example {"callError": "InternalError"} becomes an error frame with that code, carrying
      // the id of the call it refuses.
      if (a->contains("callError")) return {cs::ErrorFrame(j[1], (*a)["callError"], "refused by test")};
      return {cs::ResultFrame(j[1], *a)};
    });
    // The defaults go through Boot and Answer like any replacement, so a test can override them
    // before it starts the gateway. The interval of 1 makes heartbeats frequent unless a test asks
    // for a longer one.
    Boot("Accepted", 1);
    Answer("Heartbeat", [](const json&) -> std::optional<json> { return json{{"currentTime", UTCNow()}}; });
    server.Start();
  }
  // Stopping here, in the destructor body, matters: mu_ and answers_ are declared after server and
  // are destroyed before it, while the handler uses both.
  ~CentralSystem() { server.Stop(); }

  // Status and interval are captured by value and outlive this call; the time is taken afresh for
  // each answer. A later Boot replaces the earlier answer and affects boot notifications from then
  // on.
  void Boot(const std::string& status, int interval) {
    Answer("BootNotification", [=](const json&) -> std::optional<json> {
      return json{{"currentTime", UTCNow()}, {"interval", interval}, {"status", status}};
    });
  }
  // The change applies from the next lookup. A call whose function has already been copied by the
  // handler still gets the old answer.
  void Answer(const std::string& action, std::function<std::optional<json>(const json&)> fn) {
    std::lock_guard lk(mu_);
    answers_[action] = std::move(fn);
  }

  // One call made by the gateway. The session tells connections apart after a reconnect, and the
  // steady clock keeps differences between two calls free of wall-clock changes.
  struct Sent {
    int session;
    std::string action;
    json payload;
    std::chrono::steady_clock::time_point at;
  };
  // The list is rebuilt from the server's recorded frames each time, across all sessions, with an
  // empty action matching every call. Tests take its size beforehand and use that as the index of
  // the next call.
  std::vector<Sent> Calls(const std::string& action = "") const {
    std::vector<Sent> out;
    for (const auto& f : server.Frames()) {
      auto j = json::parse(f.Text, nullptr, false);
      // Only calls are kept; the gateway's answers start with 3 or 4 and would otherwise upset the
      // counts.
      if (!j.is_array() || j.size() != 4 || j[0] != 2) continue;
      if (!action.empty() && j[2] != action) continue;
      out.push_back({f.Session, j[2], j[3], f.At});
    }
    return out;
  }
  // "service=status" of every status notification so far.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    // A missing field becomes empty text, so an incomplete notification shows up as something like
    // "scale-up=" in a failed comparison instead of throwing.
    for (const auto& c : Calls("StatusNotification")) out.push_back(c.payload.value("serviceId", "") + "=" + c.payload.value("status", ""));
    return out;
  }
  // n is the total since the server started, not the number of further calls, so a later wait has
  // to include the calls already seen.
  bool WaitCalls(const std::string& action, size_t n, std::chrono::milliseconds t) const {
    return server.WaitFor([&] { return Calls(action).size() >= n; }, t);
  }

  // A call to the gateway; its answer frame, or null.
  json Call(const std::string& action, const json& payload, std::chrono::milliseconds timeout = 5s) {
    // The counter gives "cs-1", "cs-2" and so on, so an answer to an earlier call can never be
    // taken for the answer to this one.
    std::string id = "cs-" + std::to_string(++next_);
    if (!server.Send(cs::CallFrame(id, action, payload))) return nullptr;
    // Stays null on a time-out. Indexing a null, non-const json yields null again, so a check such
    // as r[0] == 3 fails normally.
    json answer;
    server.WaitFor(
        [&] {
          // Each poll looks through the recorded frames again for a result or an error with this
          // id. A result has three elements, [3, id, payload], and an error has more, hence the
          // lower bound on the size.
          for (const auto& f : server.FrameTexts()) {
            auto j = json::parse(f, nullptr, false);
            if (j.is_array() && j.size() >= 3 && (j[0] == 3 || j[0] == 4) && j[1] == id) {
              answer = j;
              return true;
            }
          }
          return false;
        },
        timeout);
    return answer;
  }

  cs::Server server;

 private:
  // Guards answers_, which a test may replace while the handler looks up an answer. The reading
  // methods use only the server's records and do not take it.
  std::mutex mu_;
  std::map<std::string, std::function<std::optional<json>(const json&)>> answers_;
  std::atomic<int> next_{0};
};

// The pair has to be the gateway_identifier and gateway_password that the fixture writes into the
// configuration file.
cs::ServerOptions BasicAuthOptions(const std::string& user, const std::string& password) {
  cs::ServerOptions o;
  o.BasicAuth = std::make_pair(user, password);
  return o;
}

// One entry serves both uses: Start takes the identifier and port from it, Pack sends all of it.
// The port is text because Start reads it as a string and a JSON number would throw there.
json Service(const std::string& id, const std::string& port) {
  return json{{"identifier", id}, {"protocol", "tcp"}, {"type", "rhewa"}, {"ip_address", "127.0.0.1"}, {"port", port}};
}

// A test first adjusts settings_ and the environment, then creates its central system, and calls
// Start last, since Start writes the files and launches the process with what is set by then.
// Objects local to the test are destroyed before TearDown runs, so the gateway may briefly outlive
// its central system.
class GatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Status passes are on by default with an interval of 1; tests about other things switch them
    // off so that no status calls mix with theirs.
    settings_ = {
        {"gateway_identifier", "gw-e2e"},   {"gateway_password", "e2e-pass"}, {"gateway_model", "QX-200"},
        {"firmware_version", "4.5.6"},      {"client_ipaddress", "10.1.2.3"}, {"status_read_interval_seconds", "1"},
        {"disable_statusnotification", "false"},
    };
    // Never this machine's clock: `date` is a script that records its arguments.
    h_.WriteFile("bin/fake-date", "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> \"$HOME/date-calls\"\n", 0755);
    // The environment is handed over when the process starts, so a value set after Start reaches
    // only the next run.
    h_.SetEnv("QELVO_DATE_PROGRAM", h_.Path("bin/fake-date"));
    h_.SetEnv("QELVO_CONNECT_RETRY_MS", "300");
    h_.SetEnv("QELVO_STATUS_DELAY_MAX_MS", "50");
    h_.SetEnv("QELVO_FIRMWARE_INSTALL_WAIT_MS", "200");
    // The update is written into the working directory, where the firmware test can read it back
    // and the harness removes it.
    h_.SetEnv("QELVO_FIRMWARE_TARGET", h_.Path("out.bin"));
    h_.SetEnv("QELVO_WS_RETRY_MIN_MS", "100");
    h_.SetEnv("QELVO_WS_RETRY_UNIT_MS", "5");
  }
  void TearDown() override {
    // Running also collects a process that has already ended, so the signal goes only to a live
    // one. SIGINT allows an orderly end for five seconds before the kill.
    if (h_.Running()) {
      h_.Signal(SIGINT);
      if (!h_.WaitExit(5s)) h_.Kill();
    }
  }

  // The address is a parameter and not part of settings_ because it is known only once the central
  // system is listening.
  void Start(const std::string& url, const json& services) {
    std::string yaml;
    // Values are written without quotes, so a setting containing YAML syntax such as ": " or " #"
    // would be read differently from what the test set.
    for (const auto& [k, v] : settings_) yaml += k + ": " + v + "\n";
    yaml += "control_centre_url: " + url + "\n";
    h_.WriteFile("pakto-scale-config.yaml", yaml);
    std::string svc = "services:\n";
    // Only the identifier and port vary; the other fields repeat the constants in Service. The
    // quotes keep the port a string in YAML.
    for (const auto& s : services) {
      svc += "  - identifier: " + s["identifier"].get<std::string>() + "\n    protocol: tcp\n    type: rhewa\n"
             "    ip_address: 127.0.0.1\n    port: \"" + s["port"].get<std::string>() + "\"\n";
    }
    // A bare "services:" would be null in YAML, so the empty list is written out.
    if (services.empty()) svc = "services: []\n";
    h_.WriteFile("scale-config.yaml", svc);
    h_.Start({"-config-path", h_.Dir()});
  }

  e2e::Harness h_;
  std::map<std::string, std::string> settings_;
};

TEST_F(GatewayE2E, BootHeartbeatsAndStatusPerService) {
  CentralSystem cs(BasicAuthOptions("gw-e2e", "e2e-pass"));
  Listener up;
  // One port accepts and the other refuses connections, which yields one Available and one Faulted
  // service. The order of the list is the order expected of the statuses below.
  Start(cs.server.URL(), json::array({Service("scale-up", up.Port()), Service("scale-down", ClosedPort())}));

  // The second heartbeat comes well after the boot answer, so a repeated boot notification would
  // have had time to appear in the count below.
  ASSERT_TRUE(cs.WaitCalls("Heartbeat", 2, 8s)) << h_.Describe();
  auto boots = cs.Calls("BootNotification");
  ASSERT_EQ(boots.size(), 1u);
  // The whole payload is compared, so an additional field fails the test as well.
  EXPECT_EQ(boots[0].payload, (json{{"qelvoGatewayModel", "QX-200"}, {"firmwareVersion", "4.5.6"}}));
  // The gateway appends its identifier to the configured address as the path.
  EXPECT_EQ(cs.server.Handshakes().back().Path, "/gw-e2e");
  auto beats = cs.Calls("Heartbeat");
  auto gap = beats[1].at - beats[0].at;
  // The period itself is checked exactly in-process; here only that beats repeat, with a margin
  // no loaded machine reaches.
  EXPECT_GT(gap, 0ms);
  EXPECT_LT(gap, 16s);

  // Two services and two passes make four statuses, which shows that the reader repeats.
  ASSERT_TRUE(cs.server.WaitFor([&] { return cs.Statuses().size() >= 4; }, 6s)) << h_.Describe();
  auto st = cs.Statuses();
  // Only the first four entries are compared, because a third pass may have begun by now.
  EXPECT_EQ(std::vector<std::string>(st.begin(), st.begin() + 2),
            (std::vector<std::string>{"scale-up=Available", "scale-down=Faulted"}));
  EXPECT_EQ(std::vector<std::string>(st.begin() + 2, st.begin() + 4),
            (std::vector<std::string>{"scale-up=Available", "scale-down=Faulted"}));
  // The fake date script writes its first two arguments joined by "|", so this text proves a run
  // with --set as the first argument.
  EXPECT_TRUE(h_.WaitForFile("date-calls", "--set|", 2s));
  EXPECT_TRUE(h_.Running());
  // The password must appear in neither output stream.
  EXPECT_EQ(h_.Output().find("e2e-pass"), std::string::npos);
}

TEST_F(GatewayE2E, RemoteConfiguration) {
  // With the periodic reader off, the statuses seen further down can only come from the
  // configuration change.
  settings_["disable_statusnotification"] = "true";
  CentralSystem cs;
  Listener up, up2;
  Start(cs.server.URL(), json::array({Service("scale-a", up.Port())}));
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 1, 8s)) << h_.Describe();
  // The boot call is recorded before the gateway has handled its answer, so the log line is
  // awaited before calls are sent to it.
  ASSERT_TRUE(h_.WaitForOutput("connected to central system", 5s));

  auto all = cs.Call("GetConfiguration", json::object());
  ASSERT_EQ(all[0], 3) << all << h_.Describe();
  std::map<std::string, json> keys;
  for (const auto& k : all[2]["configurationKey"]) keys[k["key"]] = k;
  // The count and the loop belong together: nine distinct keys, and each of the nine names
  // present, leave no room for an unexpected key.
  EXPECT_EQ(keys.size(), 9u);
  for (const char* k : {"ConnectionTimeOut", "GetConfigurationMaxKeys", "HeartbeatInterval", "ResetRetries",
                        "SupportedFeatureProfiles", "UnlockConnectorOnEVSideDisconnect", "WebSocketPingInterval",
                        "ClientIpAddress", "scale-services"}) {
    EXPECT_TRUE(keys.count(k)) << k;
  }
  EXPECT_EQ(keys["ClientIpAddress"]["value"], "10.1.2.3");
  EXPECT_EQ(keys["SupportedFeatureProfiles"]["value"], "Core,FirmwareManagement,RemoteTrigger");

  // The inner braces hold two plain strings, not pairs, so nlohmann builds an array of two keys
  // from them.
  auto named = cs.Call("GetConfiguration", json{{"key", {"scale-services", "Unknown-Key"}}});
  ASSERT_EQ(named[0], 3) << named;
  ASSERT_EQ(named[2]["configurationKey"].size(), 1u);
  EXPECT_EQ(named[2]["configurationKey"][0]["key"], "scale-services");
  EXPECT_EQ(named[2]["unknownKey"], json::array({"Unknown-Key"}));

  // Sends one change and returns its status, so each expectation below reads as key, value and
  // outcome.
  auto change = [&](const std::string& key, const std::string& value) {
    auto r = cs.Call("ChangeConfiguration", json{{"key", key}, {"value", value}});
    EXPECT_EQ(r[0], 3) << r;
    return r[2].value("status", "");
  };
  // An unknown key is NotSupported, while a known key that cannot be changed remotely is Rejected,
  // even with a plausible value.
  EXPECT_EQ(change("NoSuchKey", "1"), "NotSupported");
  EXPECT_EQ(change("ClientIpAddress", "10.9.9.9"), "Rejected");
  EXPECT_EQ(change("HeartbeatInterval", "30"), "Rejected");

  // Kept in a variable because the same text must later come back from GetConfiguration and must
  // be absent from the log.
  const std::string packed = Pack(json::array({Service("scale-b", up2.Port()), Service("scale-c", ClosedPort())}));
  EXPECT_EQ(change("scale-services", packed), "Accepted");
  EXPECT_TRUE(h_.WaitForFile("scale-config.yaml", "scale-c", 2s)) << h_.ReadFile("scale-config.yaml");
  // The new list replaces the old one; it is not merged with it.
  EXPECT_EQ(h_.ReadFile("scale-config.yaml").find("scale-a"), std::string::npos);
  // One status pass over the new list, although the periodic reader is off.
  ASSERT_TRUE(cs.server.WaitFor([&] { return cs.Statuses().size() >= 2; }, 5s));
  // Exact equality also shows that no status for the removed scale-a was sent.
  EXPECT_EQ(cs.Statuses(), (std::vector<std::string>{"scale-b=Available", "scale-c=Faulted"}));

  // A value that Pack did not make is rejected, and the file and the reported value both stay
  // those of the last accepted change.
  EXPECT_EQ(change("scale-services", "bm90IGd6aXA="), "Rejected");
  EXPECT_NE(h_.ReadFile("scale-config.yaml").find("scale-c"), std::string::npos);
  auto after = cs.Call("GetConfiguration", json::object());
  for (const auto& k : after[2]["configurationKey"]) {
    if (k["key"] == "scale-services") {
      EXPECT_EQ(k["value"], packed);
    }
  }
  // Configuration values never reach the log.
  EXPECT_EQ(h_.Output().find(packed.substr(0, 20)), std::string::npos);
  // The name of the changed key is logged, though its value is not.
  EXPECT_NE(h_.Output().find("changed configuration for parameter scale-services"), std::string::npos);
}

TEST_F(GatewayE2E, TriggerMessages) {
  settings_["disable_statusnotification"] = "true";
  CentralSystem cs;
  cs.Boot("Accepted", 60);  // no periodic heartbeats in the way
  Start(cs.server.URL(), json::array());
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 1, 8s)) << h_.Describe();
  ASSERT_TRUE(h_.WaitForOutput("connected to central system", 5s));

  struct Case {
    json request;
    std::string status;
    std::string sent;  // action the gateway sends afterwards, or empty
  };
  // The cases run in order against one process, so a trigger that wrongly ended or blocked the
  // gateway would fail the cases after it.
  const std::vector<Case> cases = {
      {json{{"requestedMessage", "Heartbeat"}}, "Accepted", "Heartbeat"},
      {json{{"requestedMessage", "StatusNotification"}}, "Accepted", "StatusNotification"},
      {json{{"requestedMessage", "StatusNotification"}, {"connectorId", 3}}, "Rejected", ""},
      {json{{"requestedMessage", "DiagnosticsStatusNotification"}}, "Accepted", "DiagnosticsStatusNotification"},
      {json{{"requestedMessage", "BootNotification"}}, "Rejected", ""},
      {json{{"requestedMessage", "MeterValues"}}, "Rejected", ""},
      {json{{"requestedMessage", "FirmwareStatusNotification"}}, "Rejected", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // The count taken here is the index of the first call that follows. With 4 calls recorded, the
    // triggered one is Calls()[4].
    size_t before = cs.Calls().size();
    auto r = cs.Call("TriggerMessage", c.request);
    ASSERT_EQ(r[0], 3) << r << h_.Describe();
    EXPECT_EQ(r[2]["status"], c.status);
    if (!c.sent.empty()) {
      ASSERT_TRUE(cs.server.WaitFor([&] { return cs.Calls().size() > before; }, 3s));
      EXPECT_EQ(cs.Calls()[before].action, c.sent);
    } else {
      // A call that must not come cannot be waited for, so a short pause gives it the chance to
      // appear before the count is compared.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(cs.Calls().size(), before);
    }
  }
  // With no services configured and no connector named, the status is for service "0".
  EXPECT_EQ(cs.Calls("StatusNotification")[0].payload,
            (json{{"serviceId", "0"}, {"errorCode", "NoError"}, {"status", "Available"}}));
  EXPECT_EQ(cs.Calls("DiagnosticsStatusNotification")[0].payload, (json{{"status", "Idle"}}));
  EXPECT_NE(h_.Output().find("cannot trigger StatusNotification: requested invalid connector 3"), std::string::npos);

  // A triggered message the central system refuses ends the process.
  cs.Answer("Heartbeat", [](const json&) -> std::optional<json> { return json{{"callError", "InternalError"}}; });
  // The trigger itself is still answered with Accepted; the refusal meets the heartbeat sent
  // afterwards, and that ends the process.
  auto r = cs.Call("TriggerMessage", json{{"requestedMessage", "Heartbeat"}});
  EXPECT_EQ(r[2]["status"], "Accepted");
  auto exit = h_.WaitExit(5s);
  ASSERT_TRUE(exit) << h_.Describe();
  // The process must end through its own exit with code 1, not through a signal such as a crash
  // would give.
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(h_.Stderr().find("level=fatal"), std::string::npos) << h_.Describe();
}

TEST_F(GatewayE2E, UpdateFirmware) {
  settings_["disable_statusnotification"] = "true";
  httplib::Server fw;
  fw.Get("/fw.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("firmware image v2", "application/octet-stream");
  });
  // Binding first gives the port number before the thread starts serving, so the address is ready
  // for the update request.
  int port = fw.bind_to_any_port("127.0.0.1");
  std::thread t([&] { fw.listen_after_bind(); });
  CentralSystem cs;
  cs.Boot("Accepted", 60);
  Start(cs.server.URL(), json::array());
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 1, 8s)) << h_.Describe();
  ASSERT_TRUE(h_.WaitForOutput("connected to central system", 5s));

  // Collects the statuses of both updates in one list: entries 0 to 3 belong to the first, 4 and 5
  // to the second.
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& c : cs.Calls("FirmwareStatusNotification")) out.push_back(c.payload["status"]);
    return out;
  };
  // The date lies an hour ahead, yet all four statuses are expected within seconds: the gateway
  // does not wait for it.
  auto r = cs.Call("UpdateFirmware", json{{"location", "http://127.0.0.1:" + std::to_string(port) + "/fw.bin"},
                                          {"retrieveDate", UTCNow(3600s)}});
  ASSERT_EQ(r[0], 3) << r;
  ASSERT_TRUE(cs.server.WaitFor([&] { return statuses().size() >= 4; }, 5s)) << h_.Describe();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Downloading", "Downloaded", "Installing", "Installed"}));
  EXPECT_EQ(h_.ReadFile("out.bin"), "firmware image v2");

  // Nothing listens on this port, so the download fails at the connection. The request itself
  // still gets a normal result, and the failure shows only in the statuses.
  r = cs.Call("UpdateFirmware", json{{"location", "http://127.0.0.1:" + ClosedPort() + "/fw.bin"},
                                     {"retrieveDate", UTCNow()}});
  ASSERT_EQ(r[0], 3) << r;
  ASSERT_TRUE(cs.server.WaitFor([&] { return statuses().size() >= 6; }, 5s)) << h_.Describe();
  auto all = statuses();
  EXPECT_EQ(std::vector<std::string>(all.begin() + 4, all.end()), (std::vector<std::string>{"Downloading", "DownloadFailed"}));
  // Unlike a refused triggered message, a failed download leaves the process running.
  EXPECT_TRUE(h_.Running());
  // stop makes the listening call return so that the join can finish; destroying a thread that is
  // still joinable would terminate the test program.
  fw.stop();
  t.join();
}

TEST_F(GatewayE2E, WatchdogEndsTheProcessWhenHeartbeatsGoUnanswered) {
  settings_["disable_statusnotification"] = "true";
  CentralSystem cs;
  // No value means the heartbeat is received but never answered. This is set before Start so that
  // no heartbeat can get the default answer.
  cs.Answer("Heartbeat", [](const json&) -> std::optional<json> { return std::nullopt; });
  Start(cs.server.URL(), json::array());
  auto exit = h_.WaitExit(10s);
  ASSERT_TRUE(exit) << h_.Describe();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 1);
  EXPECT_NE(h_.Stderr().find("Connection was broken -> watchdog: no heartbeat received for "), std::string::npos)
      << h_.Describe();
  // At least one heartbeat did arrive, so the watchdog fired for want of an answer and not for
  // want of a call.
  EXPECT_GE(cs.Calls("Heartbeat").size(), 1u);
}

TEST_F(GatewayE2E, ReconnectsAfterTheCentralSystemDropsTheLink) {
  settings_["disable_statusnotification"] = "true";
  CentralSystem cs;
  Start(cs.server.URL(), json::array());
  // A heartbeat on the first connection shows that the link was in full use before it is dropped.
  ASSERT_TRUE(cs.WaitCalls("Heartbeat", 1, 8s)) << h_.Describe();
  ASSERT_TRUE(cs.server.Drop());
  ASSERT_TRUE(cs.server.WaitSessions(2, 5s)) << h_.Describe();
  // Heartbeats of the first session stay in the record, so the wait below accepts only one that
  // carries the new session's id.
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
  EXPECT_TRUE(h_.Running());
}

TEST_F(GatewayE2E, PendingBootSendsNoHeartbeats) {
  CentralSystem cs;
  cs.Boot("Pending", 1);
  Listener up;
  // Statuses stay enabled and the service is reachable, so their absence below is due to the
  // pending boot alone.
  Start(cs.server.URL(), json::array({Service("scale-up", up.Port())}));
  // Start-up goes on; the connect task asks again on every retry.
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 3, 8s)) << h_.Describe();
  // Two more retries are time the gateway demonstrably ran: a stray heartbeat would be in by then.
  ASSERT_TRUE(cs.WaitCalls("BootNotification", 5, 30s)) << h_.Describe();
  EXPECT_TRUE(cs.Calls("Heartbeat").empty());
  EXPECT_TRUE(cs.Statuses().empty());
  EXPECT_TRUE(h_.Running());
}

TEST_F(GatewayE2E, TlsWithCaFileAndClientCertificate) {
  settings_["disable_statusnotification"] = "true";
  auto ca = cs::MakeCA("e2e ca");
  // The server certificate is issued for the loopback address, the client certificate for the
  // gateway's identifier, which is looked for in the subject below.
  auto server = cs::IssueCert(ca, "127.0.0.1", {"127.0.0.1"}, {}, false);
  auto client = cs::IssueCert(ca, "gw-e2e", {}, {}, true);
  cs::ServerOptions o;
  o.TLS = true;
  o.CertPEM = server.CertPEM;
  o.KeyPEM = server.KeyPEM;
  // One authority signs both sides: the server gets it to check the client, the gateway gets it as
  // ca_certificate to check the server.
  o.ClientCAPEM = ca.CertPEM;
  CentralSystem cs(o);
  h_.WriteFile("tls/ca.pem", ca.CertPEM);
  h_.WriteFile("tls/client.pem", client.CertPEM);
  h_.WriteFile("tls/client.key", client.KeyPEM, 0600);
  // These entries must be in settings_ before Start, which writes the configuration file from it.
  settings_["tls_enabled"] = "true";
  settings_["ca_certificate"] = h_.Path("tls/ca.pem");
  settings_["client_certificate"] = h_.Path("tls/client.pem");
  settings_["client_certificate_key"] = h_.Path("tls/client.key");
  Start(cs.server.URL(), json::array());
  ASSERT_TRUE(cs.WaitCalls("Heartbeat", 1, 8s)) << h_.Describe();
  auto s = cs.server.Sessions().back();
  // A password is configured here too, but with a client certificate no Authorization header is
  // expected.
  EXPECT_EQ(s.Authorization, "");
  EXPECT_NE(s.ClientCertSubject.find("gw-e2e"), std::string::npos) << s.ClientCertSubject;
  EXPECT_NE(h_.Output().find("Setup Secured QelvoGateway with ID: gw-e2e"), std::string::npos);
}

}  // namespace
