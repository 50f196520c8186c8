// The request handlers and the status pass, through a connected gateway and the test central
// system: what the central system receives, and what an operator reads in the log.
#include <httplib.h>

#include "logging/error_report.h"
#include "gateway_fixture.h"

namespace gwtest {
namespace {

// Starts a gateway against a test central system with one reachable and one unreachable scale.
// Tests send requests from the central system's side and read back the frames and log lines. They
// count notifications from zero, so they rely on start-up sending no service status.
class HandlersTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    up_ = std::make_unique<Listener>();
    closed_ = ClosedPort();
    // The base SetUp empties the service list, so this one is installed after it and before the
    // gateway starts.
    configs::SetServiceConfigInstance({{RhewaService("scale-up", up_->Port()), RhewaService("scale-down", closed_)}});
    cs_ = std::make_unique<CentralSystem>();
    StartGateway(*cs_);
    ASSERT_TRUE(handler_->IsConnectedToCS());
  }
  void TearDown() override {
    // The gateway is shut down while its central system still exists. The base TearDown calls
    // Shutdown again, so a second call has to be harmless.
    if (handler_) handler_->Shutdown();
    cs_.reset();
    GatewayTest::TearDown();
  }

  // The statuses of the status notifications sent so far, "service=status" in order.
  std::vector<std::string> Statuses() { return cs_->Statuses(); }
  std::vector<std::string> FirmwareStatuses() {
    std::vector<std::string> out;
    for (const auto& c : Calls(cs_->server, "FirmwareStatusNotification")) out.push_back(c.payload["status"]);
    return out;
  }

  // Kept alive for the whole test so that the port of scale-up stays open; destroying it would
  // turn the scale into an unreachable one.
  std::unique_ptr<Listener> up_;
  std::string closed_;
  std::unique_ptr<CentralSystem> cs_;
};

TEST_F(HandlersTest, GetConfiguration) {
  // Compared as text further down, which requires that packing the same list twice gives identical
  // output.
  const std::string packed = configs::CompressServiceConfig(configs::ServiceConfigInstance());

  auto all = cs_->Call("GetConfiguration", json::object());
  // Element 0 of a frame is its type: 3 for a confirmation, with the payload at index 2, and 2 for
  // a call, with the action at that index.
  ASSERT_EQ(all[0], 3) << all;
  ASSERT_EQ(all[2]["configurationKey"].size(), 9u) << all;
  std::map<std::string, bool> readonly;
  // An omitted read-only flag counts as false.
  for (const auto& k : all[2]["configurationKey"]) readonly[k["key"]] = k.value("readonly", false);
  EXPECT_TRUE(readonly["GetConfigurationMaxKeys"]);
  EXPECT_TRUE(readonly["SupportedFeatureProfiles"]);
  EXPECT_TRUE(readonly["ClientIpAddress"]);
  EXPECT_FALSE(readonly["scale-services"]);
  // A missing list and an empty one are both accepted as "no unknown keys".
  EXPECT_FALSE(all[2].contains("unknownKey") && !all[2]["unknownKey"].empty());

  // By name: only scale-services can be applied, so only it comes back; unknown keys are named.
  auto some = cs_->Call("GetConfiguration", json{{"key", {"scale-services", "HeartbeatInterval", "NoSuchKey"}}});
  ASSERT_EQ(some[0], 3) << some;
  // HeartbeatInterval appears neither here nor among the unknown keys; just the log line checked
  // below tells what happened to it.
  ASSERT_EQ(some[2]["configurationKey"].size(), 1u) << some;
  EXPECT_EQ(some[2]["configurationKey"][0]["key"], "scale-services");
  EXPECT_EQ(some[2]["configurationKey"][0]["value"], packed);
  EXPECT_EQ(some[2]["unknownKey"], json::array({"NoSuchKey"}));

  EXPECT_TRUE(log_->Has("msg=\"error setting config: unknown configuration key: HeartbeatInterval\"")) << log_->Text();
  EXPECT_TRUE(log_->Has("msg=\"unknown key: NoSuchKey\" message=GetConfiguration")) << log_->Text();
  EXPECT_TRUE(log_->Has("returning configuration for requested keys: [scale-services HeartbeatInterval NoSuchKey]"));
  // Values stay out of the log: the packed list carries passwords.
  EXPECT_FALSE(log_->Has(packed.substr(0, 24)));
  // The address was part of the full answer above, so this shows that answering with a value does
  // not log it.
  EXPECT_FALSE(log_->Has("10.1.2.3"));
}

TEST_F(HandlersTest, ChangeConfigurationRefusals) {
  struct Case {
    const char* key;
    const char* value;
    const char* status;
    const char* log;
  };
  // The rows follow the possible outcomes: an unknown key is NotSupported, a read-only key is
  // Rejected with a message of its own, and a key that cannot be applied or a value that cannot be
  // unpacked is Rejected with the general message.
  const Case cases[] = {
      {"NoSuchKey", "1", "NotSupported", "couldn't change configuration for unsupported parameter NoSuchKey"},
      {"ClientIpAddress", "10.9.9.9", "Rejected", "couldn't change configuration for readonly parameter ClientIpAddress"},
      {"WebSocketPingInterval", "30", "Rejected", "couldn't change configuration for parameter WebSocketPingInterval"},
      {"HeartbeatInterval", "30", "Rejected", "couldn't change configuration for parameter HeartbeatInterval"},
      {"scale-services", "bm90IGd6aXA=", "Rejected", "couldn't change configuration for parameter scale-services"},
  };
  auto before = configs::ServiceConfigInstance();
  // ReadFile gives an empty string for a missing file, so the later comparison also notices a file
  // that a refused change created.
  const std::string fileBefore = ReadFile(dir_ / "scale-config.yaml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = cs_->Call("ChangeConfiguration", json{{"key", c.key}, {"value", c.value}});
    ASSERT_EQ(r[0], 3) << r;
    EXPECT_EQ(r[2]["status"], c.status);
    EXPECT_TRUE(log_->Has(c.log)) << log_->Text();
  }
  EXPECT_EQ(configs::ServiceConfigInstance(), before);
  EXPECT_EQ(ReadFile(dir_ / "scale-config.yaml"), fileBefore);
  EXPECT_FALSE(log_->Has("bm90IGd6aXA="));
  EXPECT_FALSE(log_->Has("10.9.9.9"));
  // Waits for background work first; otherwise a status pass started by mistake might not have
  // sent anything yet and the check would pass too early.
  handler_->WaitBackground();
  EXPECT_TRUE(Statuses().empty());  // nothing changed, so no status pass
}

TEST_F(HandlersTest, ChangeConfigurationReplacesTheServiceList) {
  // Has to outlive the status pass, which must find this port open to report new-up as Available.
  Listener another;
  configs::ServiceConfig next{{RhewaService("new-up", another.Port()), RhewaService("new-down", ClosedPort())}};
  const std::string packed = configs::CompressServiceConfig(next);
  auto r = cs_->Call("ChangeConfiguration", json{{"key", "scale-services"}, {"value", packed}});
  ASSERT_EQ(r[0], 3) << r;
  EXPECT_EQ(r[2]["status"], "Accepted");
  // Checked right after the reply without waiting, so memory and file must be updated before the
  // confirmation goes out.
  EXPECT_EQ(configs::ServiceConfigInstance(), next);
  EXPECT_NE(ReadFile(dir_ / "scale-config.yaml").find("new-down"), std::string::npos);
  EXPECT_TRUE(log_->Has("changed configuration for parameter scale-services"));
  EXPECT_FALSE(log_->Has(packed.substr(0, 24)));

  // One status pass for the new list, in the background.
  ASSERT_TRUE(cs_->server.WaitFor([&] { return Statuses().size() >= 2; }, 5s));
  // Comparing the whole list fixes the order to that of the configuration and excludes
  // notifications for the replaced services.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"new-up=Available", "new-down=Faulted"}));

  auto all = cs_->Call("GetConfiguration", json::object());
  std::string value;
  for (const auto& k : all[2]["configurationKey"]) {
    if (k["key"] == "scale-services") value = k["value"];
  }
  EXPECT_EQ(value, packed);
}

TEST_F(HandlersTest, StatusPassReportsEachServiceAndTheUnreachableOnes) {
  // Error reports go to a loopback store.
  httplib::Server store;
  std::mutex mu;
  std::vector<std::string> events;
  store.Post(R"(/api/(\d+)/store/)", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on threads of the HTTP server, hence the lock. The test reads the list
    // without it after the server has stopped and its thread is joined.
    std::lock_guard lk(mu);
    events.push_back(req.body);
    res.status = 200;
  });
  // Binding is separate from listening so that the port is known for the DSN before the server
  // thread starts.
  int port = store.bind_to_any_port("127.0.0.1");
  std::thread t([&] { store.listen_after_bind(); });
  logging::ReporterOptions o;
  o.dsn = "http://pub@127.0.0.1:" + std::to_string(port) + "/7";
  auto rep = logging::ErrorReporter::Create(o);
  ASSERT_TRUE(rep);
  logging::SetProcessReporter(*rep);

  // Two of the four entries cannot be checked: one has no identifier, the other has an identifier
  // but nothing that describes a service. They are placed between and after the usable ones to
  // show that the pass carries on past a bad entry.
  configs::ServiceConfig list{{RhewaService("scale-up", up_->Port()), json{{"protocol", "rhewa"}},
                               RhewaService("scale-down", closed_), json{{"identifier", "not-configured"}}}};
  configs::SetServiceConfigInstance(list);
  // Called directly on this thread, so its notifications can be checked afterwards without
  // polling.
  gateway::readStatus(*handler_);
  logging::SetProcessReporter(nullptr);
  // Error reports are delivered asynchronously; flushing before the store stops keeps the event
  // from being lost.
  ASSERT_TRUE((*rep)->Flush(5s));
  store.stop();
  t.join();

  EXPECT_EQ(Statuses(), (std::vector<std::string>{"scale-up=Available", "scale-down=Faulted"}));
  // An unreachable scale is told apart by its Faulted status alone; the error code stays NoError
  // for it too.
  for (const auto& c : Calls(cs_->server, "StatusNotification")) EXPECT_EQ(c.payload["errorCode"], "NoError");
  // Just the unreachable service is reported as an event. The two unusable entries leave nothing
  // but log lines.
  ASSERT_EQ(events.size(), 1u);
  auto ev = json::parse(events[0]);
  EXPECT_EQ(ev["message"]["formatted"], "connection to service scale-down is not available");
  EXPECT_TRUE(log_->Has("msg=\"error while reading identifier\" message=readStatus"));
  EXPECT_TRUE(log_->Has("msg=\"error while getting service: "));
  EXPECT_TRUE(log_->Has("msg=\"error while checking connection\" message=connection"));
  EXPECT_TRUE(log_->Has("msg=\"status for connector scale-up updated to Available\" message=StatusNotification"));
}

TEST_F(HandlersTest, StatusReaderSkipsTicksWhileNotConnected) {
  cfg_.StatusReadIntervalSec = 1;
  Publish();
  // A second handler on the same endpoint with a connected flag of its own, so it counts as not
  // connected although messages could be sent.
  gateway::QelvoGatewayHandler idle(handler_->Endpoint(), Settings());
  EXPECT_EQ(idle.statusReadTicker.Period(), 1s);
  // The configured second has been verified by now; the shorter period only speeds up the wait for
  // three ticks.
  idle.statusReadTicker.Reset(50ms);
  idle.StartTask([&] { gateway::statusIntervalReader(idle); });
  // Three ticks seen passing by, then nothing may have been sent.
  ASSERT_TRUE(WaitUntil([&] { return log_->Count("status reading skipped: not connected to the central system") >= 3; }, 10s));
  EXPECT_TRUE(Statuses().empty());
  // From the next tick on a pass may run, and the two configured services give the two statuses
  // waited for.
  idle.SetConnectedToCS(true);
  ASSERT_TRUE(cs_->server.WaitFor([&] { return Statuses().size() >= 2; }, 3s));
  // Cancelling comes first, since it ends the reader loop that Wait is waiting for. Both must
  // happen before idle leaves its scope, because the task refers to it.
  idle.Context->Cancel();
  idle.Wg.Wait();

  // Zero and negative intervals fall back to 30 seconds. These handlers send nothing, so they can
  // do without an endpoint.
  for (int64_t sec : {0, -5}) {
    cfg_.StatusReadIntervalSec = sec;
    Publish();
    gateway::QelvoGatewayHandler h(nullptr, Settings());
    EXPECT_EQ(h.statusReadTicker.Period(), 30s) << sec;
  }
}

TEST_F(HandlersTest, TriggerMessage) {
  struct Case {
    json request;
    const char* status;
    const char* sent;  // the action the gateway sends afterwards, or nullptr
  };
  // A missing connectorId and connector 0 are treated alike, while connector 3 is refused. A
  // refused request must not be followed by any call.
  const Case cases[] = {
      {json{{"requestedMessage", "Heartbeat"}}, "Accepted", "Heartbeat"},
      {json{{"requestedMessage", "StatusNotification"}}, "Accepted", "StatusNotification"},
      {json{{"requestedMessage", "StatusNotification"}, {"connectorId", 0}}, "Accepted", "StatusNotification"},
      {json{{"requestedMessage", "StatusNotification"}, {"connectorId", 3}}, "Rejected", nullptr},
      {json{{"requestedMessage", "DiagnosticsStatusNotification"}}, "Accepted", "DiagnosticsStatusNotification"},
      {json{{"requestedMessage", "BootNotification"}}, "Rejected", nullptr},
      {json{{"requestedMessage", "MeterValues"}}, "Rejected", nullptr},
      {json{{"requestedMessage", "FirmwareStatusNotification"}}, "Rejected", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    size_t before = Calls(cs_->server).size();
    auto r = cs_->Call("TriggerMessage", c.request);
    ASSERT_EQ(r[0], 3) << r;
    EXPECT_EQ(r[2]["status"], c.status);
    // The triggered message is sent in the background after the confirmation. Without this wait an
    // accepted case could find nothing yet, and a rejected one could pass before a wrong message
    // arrives.
    handler_->WaitBackground();
    auto calls = Calls(cs_->server);
    // Cuts off the calls of the earlier cases, so each case is judged by its own traffic.
    std::vector<SentCall> after(calls.begin() + static_cast<long>(before), calls.end());
    if (c.sent) {
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after.back().action, c.sent);
    } else {
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(after.empty()) << after.front().action;
    }
  }
  auto statusCalls = Calls(cs_->server, "StatusNotification");
  ASSERT_EQ(statusCalls.size(), 2u);
  // The request behind this call named no connector, and the notification still carries "0" as its
  // service.
  EXPECT_EQ(statusCalls[0].payload, (json{{"serviceId", "0"}, {"errorCode", "NoError"}, {"status", "Available"}}));
  EXPECT_EQ(Calls(cs_->server, "DiagnosticsStatusNotification")[0].payload, (json{{"status", "Idle"}}));
  EXPECT_TRUE(log_->Has("msg=\"cannot trigger StatusNotification: requested invalid connector 3\" message=TriggerMessage"));
  EXPECT_TRUE(log_->Has("msg=\"clock synchronized: "));
  EXPECT_TRUE(log_->Has("msg=\"status for connector 0 sent: Available\""));
  EXPECT_TRUE(log_->Has("msg=\"diagnostics status notified\" message=DiagnosticsStatusNotification"));

  // A message outside the table, should one get past the message rules.
  pakto10::remotetrigger::TriggerMessageRequest other;
  other.RequestedMessage = "SomethingElse";
  // Calling the handler directly bypasses the checks on incoming messages, which is how an
  // unlisted name gets this far.
  auto conf = handler_->OnTriggerMessage(other);
  ASSERT_TRUE(conf);
  EXPECT_EQ((*conf)->Status, "NotImplemented");
}

TEST_F(HandlersTest, AcknowledgedRequests) {
  struct Case {
    const char* action;
    json request;
    json answer;
    const char* log;
  };
  const Case cases[] = {
      {"GetDiagnostics", json{{"location", "ftp://127.0.0.1/diag"}}, json::object(),
       "level=warning msg=\"no diagnostics upload logic implemented yet\" message=GetDiagnostics"},
      {"Reset", json{{"type", "Hard"}}, json{{"status", "Accepted"}},
       "level=warning msg=\"no reset logic implemented yet\" message=Reset"},
      {"ClearCache", json::object(), json{{"status", "Accepted"}}, "msg=\"cleared mocked cache\" message=ClearCache"},
      {"DataTransfer", json{{"vendorId", "acme"}, {"messageId", "m1"}, {"data", "hello"}}, json{{"status", "Accepted"}},
       "msg=\"data transfer [Vendor: acme Message: m1]: hello\" message=DataTransfer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto r = cs_->Call(c.action, c.request);
    ASSERT_EQ(r[0], 3) << r;
    // Compares the complete payload, so an additional field in the answer fails the case as well.
    EXPECT_EQ(r[2], c.answer);
    EXPECT_TRUE(log_->Has(c.log)) << log_->Text();
  }
}

// A firmware server on loopback.
class FirmwareServer {
 public:
  FirmwareServer() {
    srv_.Get("/fw.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(200000, 'F'), "application/octet-stream");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    srv_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // Sends one byte and then holds the response open, so the client sees a download that has
      // begun but does not end. The wait stops after 10 seconds or when the destructor sets the
      // flag, and returning false aborts the response.
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write("x", 1);
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 10s, [this] { return stopping_; });
        return false;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and the join would hang.
    WaitUntil([this] { return srv_.is_running(); });
  }
  ~FirmwareServer() {
    {
      std::lock_guard lk(mu_);
      // Set under the mutex so that a stalled handler cannot miss the change between testing the
      // flag and going to sleep.
      stopping_ = true;
    }
    cv_.notify_all();
    // Follows the notification, because a handler still waiting in /stall would otherwise hold up
    // the shutdown for as long as its 10 seconds last.
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// The triggered message is started only once the confirmation is on the wire, so the
// central system always reads the confirmation first; the same for the first firmware status.
TEST_F(HandlersTest, TriggeredMessagesFollowTheirConfirmationOnTheWire) {
  FirmwareServer fw;
  for (int i = 0; i < 30; i++) {
    const char* what = i % 2 ? "StatusNotification" : "Heartbeat";
    // Each call waits for its confirmation before the next one is sent, so on the wire the n-th
    // triggered message belongs to the n-th confirmation.
    ASSERT_EQ(cs_->Call("TriggerMessage", json{{"requestedMessage", what}})[0], 3);
  }
  ASSERT_EQ(cs_->Call("UpdateFirmware", json{{"location", fw.URL("/fw.bin")}, {"retrieveDate", "2030-01-01T00:00:00Z"}})[0], 3);
  handler_->WaitBackground();
  int replies = 0, triggered = 0;
  bool firmwareReplied = false;
  for (const auto& f : cs_->server.FrameTexts()) {
    auto j = json::parse(f);
    if (j[0] == 3) {
      replies++;
      // The TriggerMessage confirmations carry a status, so an empty payload can only come from
      // UpdateFirmware in this test.
      if (j[2] == json::object()) firmwareReplied = true;  // UpdateFirmware's empty confirmation
    } else if (j[0] == 2 && (j[2] == "Heartbeat" || j[2] == "StatusNotification")) {
      triggered++;
      // Example: if the third message overtook its confirmation, three messages would stand
      // against two replies at that frame.
      EXPECT_LE(triggered, replies) << "a triggered " << j[2] << " overtook its confirmation";
    } else if (j[0] == 2 && j[2] == "FirmwareStatusNotification") {
      EXPECT_TRUE(firmwareReplied) << "a firmware status overtook the UpdateFirmware confirmation";
    }
  }
  // Ensures that no triggered message was lost, and that the order check above really ran.
  EXPECT_EQ(triggered, 30);
}

TEST_F(HandlersTest, UpdateFirmware) {
  FirmwareServer fw;
  const std::vector<std::string> complete{"Downloading", "Downloaded", "Installing", "Installed"};
  const std::vector<std::string> failed{"Downloading", "DownloadFailed"};
  auto target = dir_ / "out.bin";

  auto r = cs_->Call("UpdateFirmware", json{{"location", fw.URL("/fw.bin")}, {"retrieveDate", "2030-01-01T00:00:00Z"}});
  ASSERT_EQ(r[0], 3) << r;
  EXPECT_EQ(r[2], json::object());
  ASSERT_TRUE(WaitUntil([&] { return FirmwareStatuses().size() == 4; }, 5s));
  // The last status may arrive while the update task is still finishing, so the task is awaited
  // before its results are read.
  handler_->WaitBackground();
  EXPECT_EQ(FirmwareStatuses(), complete);
  EXPECT_EQ(ReadFile(target), std::string(200000, 'F'));
  EXPECT_TRUE(log_->Has("msg=\"starting update firmware procedure\" message=UpdateFirmware"));
  EXPECT_TRUE(log_->Has("msg=\"firmware status updated to Installed\" message=FirmwareStatusNotification"));
  // The install wait lies between Installing and Installed. Each status waits for its answer,
  // which the server sends only after taking the arrival time, so these times bound it from below.
  auto frames = cs_->server.Frames();
  std::chrono::steady_clock::time_point installing, installed;
  for (const auto& f : frames) {
    // The quotes belong to the search text, so only the complete status value matches.
    if (f.Text.find("\"Installing\"") != std::string::npos) installing = f.At;
    if (f.Text.find("\"Installed\"") != std::string::npos) installed = f.At;
  }
  EXPECT_GE(installed - installing, settings_.firmwareInstallWait);

  struct Case {
    const char* name;
    std::string url;
  };
  // The /stall route delivers a byte before it hangs. A download written straight into the target
  // would therefore damage the earlier file, which the comparison at the end of the loop would
  // reveal.
  const Case failures[] = {
      {"error page", fw.URL("/missing")},
      {"unreachable", "http://127.0.0.1:" + ClosedPort() + "/fw.bin"},
      {"never finishes", fw.URL("/stall")},
  };
  // Has to be set before the handlers below are built, because Settings() returns a copy. With 300
  // ms the stalled download ends well within the 3 seconds allowed.
  settings_.firmwareDownloadTimeout = 300ms;
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    size_t before = FirmwareStatuses().size();
    // Uses the connection of the running gateway, so its statuses reach the same central system;
    // the count taken before separates them from earlier ones.
    gateway::QelvoGatewayHandler h(handler_->Endpoint(), Settings());
    auto start = std::chrono::steady_clock::now();
    gateway::updateFirmware(h, c.url);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto all = FirmwareStatuses();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), failed);
    // The earlier complete download is not overwritten by a failed one.
    EXPECT_EQ(ReadFile(target), std::string(200000, 'F'));
  }
  EXPECT_TRUE(log_->Has("msg=\"error while downloading file "));
  EXPECT_TRUE(log_->Has("unexpected HTTP status 404"));
}

TEST_F(HandlersTest, FirmwareDownloadNeverFollowsALinkAtTheTarget) {
  FirmwareServer fw;
  auto victim = dir_ / "victim.txt";
  WriteFile(victim, "keep me");
  // The link leads to an existing file, so opening the target for writing in the ordinary way
  // would overwrite the victim.
  fs::create_symlink(victim, dir_ / "out.bin");
  gateway::updateFirmware(*handler_, fw.URL("/fw.bin"));
  EXPECT_EQ(FirmwareStatuses(), (std::vector<std::string>{"Downloading", "DownloadFailed"}));
  EXPECT_EQ(ReadFile(victim), "keep me");
  // The link itself must survive as well: moving a finished download over it would leave the
  // victim intact but replace the link.
  EXPECT_TRUE(fs::is_symlink(dir_ / "out.bin"));
  // Nothing is left behind beside the target.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".qelvo-download"), std::string::npos);
  }
}

}  // namespace
}  // namespace gwtest
