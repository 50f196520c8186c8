#include "logging/error_report.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "helpers.h"
#include "support/net.h"
#include "logging/setup.h"

using namespace std::chrono_literals;
using logging::ErrorReporter;
using logging::Level;

namespace {

// A Sentry-compatible store endpoint on loopback that records what it receives.
struct Store {
  Store() {
    srv.Post(R"(/api/(\d+)/store/)", [this](const httplib::Request& req, httplib::Response& res) {
      if (stall) {
        ++stalled;
        // Held until the test is done with it: no send can finish while the test runs.
        while (!stopping) std::this_thread::sleep_for(5ms);
      }
      std::lock_guard lk(mu);
      paths.push_back(req.path);
      auths.push_back(req.get_header_value("X-Sentry-Auth"));
      events.push_back(nlohmann::json::parse(req.body));
      res.set_content(R"({"id":"x"})", "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    // Death tests fork: the server thread must be parked in its accept loop by then, not
    // half-way through start-up holding an allocator lock the child would inherit.
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
  }
  ~Store() {
    stopping = true;
    srv.stop();
    thread.join();
  }
  std::string DSN() const { return "http://pubkey:seckey@127.0.0.1:" + std::to_string(port) + "/42"; }
  std::vector<nlohmann::json> Events() {
    std::lock_guard lk(mu);
    return events;
  }

  httplib::Server srv;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stall{false}, stopping{false};
  std::atomic<int> stalled{0};
  std::mutex mu;
  std::vector<std::string> paths, auths;
  std::vector<nlohmann::json> events;
};

logging::ReporterOptions options(const std::string& dsn, size_t queue = 100,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  logging::ReporterOptions o;
  o.dsn = dsn;
  o.queueSize = queue;
  o.sendTimeout = timeout;
  return o;
}

TEST(DSN, ParsesAndRejectsWithoutRevealingTheKey) {
  auto good = logging::ParseDSN("https://abc:def@errors.example.com:9000/sentry/7");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->publicKey, "abc");
  EXPECT_EQ(good->secretKey, "def");
  EXPECT_EQ(good->StoreURL(), "https://errors.example.com:9000/sentry/api/7/store/");
  EXPECT_EQ(logging::ParseDSN("http://k@127.0.0.1/1")->StoreURL(), "http://127.0.0.1/api/1/store/");

  struct Case {
    const char* dsn;
    const char* reason;
  } bad[] = {
      {"secretkey@host/1", "missing scheme"},
      {"ftp://secretkey@host/1", "scheme must be http or https"},
      {"http://host/1", "missing public key"},
      {"http://secretkey@/1", "missing host"},
      {"http://secretkey@host", "missing project id"},
      {"http://secretkey@host/", "missing project id"},
      {"http://secretkey@host/abc", "project id must be a number"},
      {"http://secretkey@host:99999/1", "invalid port"},
  };
  for (const auto& c : bad) {
    auto r = logging::ParseDSN(c.dsn);
    ASSERT_FALSE(r) << c.dsn;
    EXPECT_EQ(r.error().Text(), std::string("invalid error-reporting DSN: ") + c.reason) << c.dsn;
  }
}

TEST(ErrorReporting, WarningsAndAboveBecomeEventsWithTheSettings) {
  Store store;
  testutil::TempDir d;
  logging::Logger log;
  logging::LoggerSettings s;
  s.sentryDSN = store.DSN();
  s.sentryOrganisation = "acme";
  s.preferredLogDir = d / "missing";
  s.fallbackLogFile = d / "log/app.log";
  testing::internal::CaptureStderr();
  auto setup = logging::ConfigureLogger(log, s);
  ASSERT_TRUE(setup) << setup.error().Text();
  log.Info("routine");
  log.WithField("message", "readStatus").Warn("scale offline");
  log.Error("capture failed");
  ASSERT_TRUE(setup->reporter->Flush(5s));
  testing::internal::GetCapturedStderr();

  auto events = store.Events();
  ASSERT_EQ(events.size(), 2u);
  const auto& w = events[0];
  EXPECT_EQ(w["level"], "warning");
  EXPECT_EQ(w["message"]["formatted"], "scale offline");
  EXPECT_EQ(w["extra"]["message"], "readStatus");
  EXPECT_EQ(w["server_name"], "qelvo-scale-reader");
  EXPECT_EQ(w["release"], "1.0.0");
  EXPECT_EQ(w["environment"], "production");
  EXPECT_EQ(w["tags"]["organisation"], "acme");
  EXPECT_EQ(w["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(events[1]["level"], "error");
  EXPECT_NE(events[0]["event_id"], events[1]["event_id"]);
  EXPECT_EQ(store.paths[0], "/api/42/store/");
  EXPECT_NE(store.auths[0].find("sentry_key=pubkey"), std::string::npos);
  EXPECT_NE(store.auths[0].find("sentry_secret=seckey"), std::string::npos);
}

TEST(ErrorReporting, DirectReportCarriesTheErrorChain) {
  Store store;
  auto o = options(store.DSN());
  o.tags = {{"organisation", ""}};
  auto rep = ErrorReporter::Create(o);
  ASSERT_TRUE(rep);
  logging::SetProcessReporter(*rep);
  logging::ReportError(common::Error::Wrap("service s1", common::Error("Error connecting to scale")));
  logging::SetProcessReporter(nullptr);
  logging::ReportError(common::Error("reporting is off: goes nowhere"));
  ASSERT_TRUE((*rep)->Flush(5s));
  auto events = store.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "error");
  EXPECT_EQ(events[0]["message"]["formatted"], "service s1: Error connecting to scale");
  EXPECT_EQ(events[0]["tags"]["organisation"], "");
  auto values = events[0]["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], "Error connecting to scale");
  EXPECT_EQ(values[1]["value"], "service s1: Error connecting to scale");
}

TEST(ErrorReporting, AStalledServiceNeverHoldsUpLogging) {
  Store store;
  store.stall = true;
  // The send would wait far longer than any test runs; logging must not wait with it.
  auto rep = ErrorReporter::Create(options(store.DSN(), 5, std::chrono::hours(1)));
  ASSERT_TRUE(rep);
  logging::Logger log;
  auto cap = std::make_shared<testutil::Capture>();
  log.SetOutputs({cap});
  log.AddHook(std::make_shared<logging::ReportingHook>(*rep));
  std::atomic<bool> logged{false};
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) log.Warnf("warning {}", i);
    logged = true;
  });
  // The fact: all 500 lines were written while the first send is still held by the service.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!logged && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  bool done = logged;
  ASSERT_TRUE(testutil::WaitUntil([&] { return store.stalled > 0; }, 60s));
  EXPECT_TRUE(done) << "logging waited for the stalled service";
  EXPECT_TRUE(store.Events().empty());  // no send has finished
  EXPECT_EQ(cap->Lines().size(), 500u);
  auto st = (*rep)->Stats();
  EXPECT_GE(st.dropped, 490u);
  EXPECT_LE(st.queued, 10u);
  store.stopping = true;  // frees the writer, should it be waiting
  writer.join();
}

TEST(ErrorReporting, UnreachableServiceDropsEvents) {
  auto rep = ErrorReporter::Create(options("http://k@127.0.0.1:" + testsupport::ClosedPort() + "/5", 100, 500ms));
  ASSERT_TRUE(rep);
  (*rep)->CaptureError(common::Error("lost"));
  ASSERT_TRUE((*rep)->Flush(3s));
  EXPECT_EQ((*rep)->Stats().failed, 1u);
  EXPECT_EQ((*rep)->Stats().sent, 0u);
}

TEST(ErrorReportingDeathTest, FatalRecordIsDeliveredBeforeTheProcessEnds) {
  Store store;
  EXPECT_EXIT(
      {
        auto rep = ErrorReporter::Create(options(store.DSN()));
        logging::Logger log;
        log.AddHook(std::make_shared<logging::ReportingHook>(*rep));
        log.Fatal("database cannot be opened");
      },
      testing::ExitedWithCode(1), "level=fatal");
  testutil::WaitUntil([&] { return !store.Events().empty(); });
  auto events = store.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "fatal");
  EXPECT_EQ(events[0]["message"]["formatted"], "database cannot be opened");
}

TEST(ErrorReportingDeathTest, MalformedDSNEndsSetupWithTheReason) {
  logging::LoggerSettings s;
  s.sentryDSN = "http://no-project@127.0.0.1";
  EXPECT_EXIT(logging::SetupLogger(s), testing::ExitedWithCode(1), "invalid error-reporting DSN: missing project id");
}

}  // namespace
