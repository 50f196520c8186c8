// The local status view through the real binary: the page in a real browser after a capture
// with a camera and a plate, /metrics read by an independent parser as captures happen, the
// health check, and hostile clients that must never hold up a capture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_sim.h"
#include "core_sim/core_sim.h"
#include "cs_server/server.h"
#include "e2e/evidence_rig.h"
#include "e2e/harness.h"
#include "status/status_probe.h"
#include "support/net.h"
#include "support/paths.h"
#include "support/text.h"
#include "support/wait.h"

namespace status_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using statusprobe::Get;
using statusprobe::Raw;

// Runs the real gateway between simulated neighbours, a central system and, where a scenario needs
// them, a scale, cameras and a core API, and examines its status view over HTTP. The simulators
// start first because their ports go into the configuration files; startGateway then launches the
// binary and reads the view's port from standard error. Once the boot request has been accepted,
// capture() triggers weighings, and the tests compare the page, /metrics, /healthz or raw socket
// answers with what was triggered. Metric keys are this prefix plus a name and its labels, in the
// form ParseMetrics returns them.
const std::string P = "qelvo_scale_reader_";

// status and ulid stay empty when the call brought no result; took is set in either case.
struct Capture {
  std::string status, ulid;
  std::chrono::milliseconds took{};
};

// Sends a CaptureProcess and waits for its answer.
Capture capture(cs::Server& cs, const std::string& id, const std::string& service) {
  // A steady clock keeps the measured time right even if the system time is changed during the
  // call.
  const auto t0 = std::chrono::steady_clock::now();
  const json answer = e2e::CallCapture(cs, id, service, 30s);
  Capture c;
  c.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // In OCPP's JSON framing a result is [3, id, payload], so the payload sits at index 2. An error
  // or a missing answer leaves the fields empty, and the caller's comparison with "Accepted" then
  // fails.
  if (answer.is_array() && answer[0] == 3) {
    c.status = answer[2].value("status", "");
    c.ulid = e2e::ULIDOf(answer[2]);
  }
  return c;
}

// Starts the gateway with the status view on a port of its choice; that port.
int startGateway(e2e::Harness& gw, const std::vector<std::pair<std::string, std::string>>& env) {
  for (auto [k, v] : {std::pair{"QELVO_DATE_PROGRAM", "/bin/true"}, {"QELVO_CONNECT_RETRY_MS", "300"},
                      {"QELVO_WS_RETRY_MIN_MS", "100"}, {"QELVO_WS_RETRY_UNIT_MS", "5"}, {"QELVO_STATUS_CACHE_MS", "0"}})
    gw.SetEnv(k, v);
  for (const auto& [k, v] : env) gw.SetEnv(k, v);
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
  // real number has to be read from the output.
  gw.Start({"-config-path", gw.Dir(), "-status-listen", "127.0.0.1:0"});
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. Callers therefore check that the port is greater than 0.
  EXPECT_TRUE(gw.WaitForOutput("status view on http://127.0.0.1:", 30s)) << gw.Describe();
  auto port = testsupport::FirstMatch(gw.Stderr(), R"(status view on http://127\.0\.0\.1:([0-9]+)/)");
  return port.empty() ? 0 : std::stoi(port);
}

// Lies under the build directory and not in a Harness directory; create_directories accepts that
// it already exists.
std::string artefactDir() {
  auto d = testsupport::BuildDir() + "/test-artefacts";
  std::filesystem::create_directories(d);
  return d;
}

// Follows one capture through every place the test expects it: the counters, the upload, the plate
// update, the page and the thumbnail. A second accepted capture and a rejected one then have to
// move their own counters.
TEST(StatusViewE2E, PageInABrowserMetricsAndHealthFollowCaptures) {
  const std::string chromium = testsupport::OnPath("chromium");
  // A missing browser fails the test instead of skipping it.
  ASSERT_FALSE(chromium.empty()) << "chromium is installed by scripts/install-deps.sh --test";
  cs::Server cs;
  cs.AnswerCalls(e2e::AcceptingCentralSystem);
  cs.Start();
  coresim::Options coreOpts;
  // Must equal core_api_password in the configuration below; the end of the test also searches the
  // served bodies for it.
  coreOpts.password = "Core-Secret-2";
  coresim::CoreSim core(coreOpts);
  camsim::Options co;
  camsim::PlateEvent plate;
  plate.plate = "B AB 123";
  // Two seconds back lies inside the window configured below, from 5 s before to 2 s after.
  plate.offset = -2000ms;
  co.events = {plate};
  co.zoomMoveTime = 100ms;
  camsim::CameraSim cam(co);
  ASSERT_TRUE(cam.Start());
  e2e::Harness scale;
  const std::string scalePort =
      e2e::StartScaleSim(scale, {"--kind", "rhewa", "--weight", "12.5", "--unit", "t", "--seq", "100"});
  ASSERT_FALSE(scalePort.empty());

  e2e::Harness gw;
  // The camera's address carries user information: it must not reach the page.
  std::string camURL = cam.BaseURL();
  camURL.insert(camURL.find("://") + 3, "viewer:cam-Secret-9@");
  gw.WriteFile("pakto-scale-config.yaml",
               "gateway_identifier: gw-status\ngateway_password: Gw-Secret-1\ncontrol_centre_url: " + cs.URL() +
                   "\ndisable_statusnotification: true\nstorage_path: " + gw.Path("images") +
                   "\ncamera_request_timeout_seconds: 3\ncamera_lpr_window_before_seconds: 5\n"
                   "camera_lpr_window_after_seconds: 2\ncore_api_url: " + core.URL() +
                   "\ncore_api_username: gateway\ncore_api_password: Core-Secret-2\ncamera_upload_interval_seconds: 1\n"
                   "camera_storage_max_mb: 20\n");
  // The indentation inside these strings is part of the YAML: cameras belongs to the service, and
  // optics to the camera.
  gw.WriteFile("scale-config.yaml", "services:\n  - identifier: lane-a\n    protocol: tcp\n    type: rhewa\n"
                                    "    ip_address: 127.0.0.1\n    port: \"" + scalePort + "\"\n    cameras:\n"
                                    "      - position: Entry\n        slot: 1\n        vendor: axis\n        base_url: " +
                                        camURL + "\n        licenseplate_enabled: true\n"
                                                 "        optics:\n          magnificationLevel: 3\n");
  const int port = startGateway(gw, {{"QELVO_LPR_POLL_PAUSE_MS", "200"}, {"QELVO_OPTICS_SETTLE_POLL_MS", "100"},
                                     {"QELVO_OPTICS_SETTLE_MIN_MS", "200"}, {"QELVO_OPTICS_SETTLE_TOTAL_MS", "300"},
                                     {"QELVO_MATCHER_PERIOD_MS", "200"}});
  ASSERT_GT(port, 0);
  // The health check depends on an answer from the central system, so asking before this line
  // appears could give a different status.
  ASSERT_TRUE(gw.WaitForOutput("BootNotification-Request successful", 30s)) << gw.Describe();
  // Right after an accepted boot the gateway is healthy.
  auto health = Get(port, "/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  // rfind with position 0 returns 0 only when the body begins with this text, which makes it a
  // prefix test.
  EXPECT_EQ(health.body.rfind("ok: central system answered", 0), 0u) << health.body;

  // Fetches and parses afresh on each call, so successive values show what happened in between.
  // The "!error{}" entry must be absent, which makes a parse failure show up here and not as a
  // puzzling missing value later.
  auto metrics = [&] {
    auto r = Get(port, "/metrics");
    EXPECT_EQ(r.status, 200);
    auto m = statusprobe::ParseMetrics(r.body, gw.Dir());
    EXPECT_EQ(m.count("!error{}"), 0u) << r.body;
    return m;
  };
  auto before = metrics();
  EXPECT_EQ(before[P + "link_up{}"], 1);
  // A configured service has its series from the start.
  EXPECT_EQ(before.count(P + "captures_total{result='Accepted',service='lane-a'}"), 1u);
  // Reading an absent key through operator[] of a map also yields 0; the count check above is what
  // proves that the series exists.
  EXPECT_EQ(before[P + "captures_total{result='Accepted',service='lane-a'}"], 0);

  auto c1 = capture(cs, "st-1", "lane-a");
  ASSERT_EQ(c1.status, "Accepted");
  // A ULID is 26 characters long in its text form.
  ASSERT_EQ(c1.ulid.size(), 26u) << gw.Describe();
  auto after1 = metrics();
  EXPECT_EQ(after1[P + "captures_total{result='Accepted',service='lane-a'}"], 1);
  EXPECT_EQ(after1[P + "capture_duration_seconds_count{service='lane-a'}"], 1);

  // The upload, then the plate found within the window and its update.
  ASSERT_TRUE(core.WaitFor([&] { return core.Plates().count("up-1") == 1; }, 60s)) << gw.Describe();
  // The plate update follows the upload, hence a second wait. The page is loaded only after both,
  // because it is expected to show their results.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return metrics()[P + "plate_updates{state='sent'}"] == 1; }, 20s));

  const std::string shot = artefactDir() + "/status-page.png";
  // Without this, a screenshot from an earlier run could satisfy the size check below.
  std::filesystem::remove(shot);
  const std::string dom = gw.Path("page-dom.html");
  // HOME points into the test's directory so that the browser keeps its profile there. timeout
  // ends a hanging browser with a non-zero code, which the assertion below catches. The page goes
  // to one file and the browser's own messages to another, so they cannot mix with the text that
  // is searched. Chromium refuses to run as root without --no-sandbox.
  const std::string cmd = "HOME=" + gw.Dir() + " timeout 90 " + chromium +
                          " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars"
                          " --window-size=1280,1500 --screenshot=" + shot + " --dump-dom http://127.0.0.1:" +
                          std::to_string(port) + "/ > " + dom + " 2>" + gw.Path("chromium.err");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << gw.ReadFile("chromium.err");
  const std::string page = gw.ReadFile("page-dom.html");
  // What the camera and the uploader reported, besides what the database holds.
  for (const std::string& want : {c1.ulid, std::string("B AB 123"), std::string("up-1"), std::string("lane-a"),
                                  std::string("<span class=\"ok\">connected</span>"), std::string("entry-slot1"),
                                  std::string("ok: lane-a_entry_slot1_"), std::string("(restored)"),
                                  "weighing " + c1.ulid})
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(<img class="thumb" src="/images/lane-a_entry_slot1_[0-9]+\.jpg")")))
      << page;
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
  // The browser fetched the thumbnail and got the file.
  auto afterPage = metrics();
  // At least one, not exactly one, as the page may show more than one thumbnail.
  EXPECT_GE(afterPage[P + "status_requests_total{code='200',path='/images'}"], 1) << gw.Describe();
  EXPECT_GT(afterPage[P + "image_directory_bytes{}"], 0);

  auto c2 = capture(cs, "st-2", "lane-a");
  ASSERT_EQ(c2.status, "Accepted");
  auto after2 = metrics();
  EXPECT_EQ(after2[P + "captures_total{result='Accepted',service='lane-a'}"], 2);
  // One row for each accepted capture so far; the rejected one comes after this check.
  EXPECT_EQ(after2[P + "database_rows{table='weighings'}"], 2);
  // An identifier that is not configured is rejected and counted under service='unknown', not
  // under the name the caller sent.
  EXPECT_EQ(capture(cs, "st-3", "no-such-lane").status, "Rejected");
  EXPECT_EQ(metrics()[P + "captures_total{result='Rejected',service='unknown'}"], 1);

  // Runs after the captures, the upload and the camera traffic, when each of these credentials has
  // had its chance to end up in a served body.
  for (const char* target : {"/", "/metrics", "/healthz"}) {
    auto body = Get(port, target).body;
    for (const char* secret : {"Gw-Secret-1", "Core-Secret-2", "cam-Secret-9", "viewer:"})
      EXPECT_EQ(body.find(secret), std::string::npos) << target << " shows " << secret;
  }

  // The gateway goes first, while its neighbours still answer, so its shutdown is not mixed with
  // connection failures.
  gw.Signal(SIGINT);
  ASSERT_TRUE(gw.WaitExit(20s));
  scale.Signal(SIGTERM);
  scale.WaitExit(5s);
  cam.Stop();
  cs.Stop();
}

// Times one capture on an idle gateway, then eight more while three threads load the status port
// with idle connections, unfinished headers and refused requests. Each of the eight must stay
// within 2 s of the idle one.
TEST(StatusViewE2E, HostileClientsNeverHoldUpCapturesNorReachOutsideStorage) {
  cs::Server cs;
  cs.AnswerCalls(e2e::AcceptingCentralSystem);
  cs.Start();
  e2e::Harness scale;
  const std::string scalePort = e2e::StartScaleSim(scale, {"--kind", "rhewa", "--weight", "7", "--seq", "1"});
  ASSERT_FALSE(scalePort.empty());
  e2e::Harness gw;
  gw.WriteFile("pakto-scale-config.yaml", "gateway_identifier: gw-hostile\ngateway_password: Gw-Secret-3\n"
                                          "control_centre_url: " + cs.URL() +
                                              "\ndisable_statusnotification: true\nstorage_path: " + gw.Path("images") + "\n");
  gw.WriteFile("scale-config.yaml", "services:\n  - identifier: lane-h\n    protocol: tcp\n    type: rhewa\n"
                                    "    ip_address: 127.0.0.1\n    port: \"" + scalePort + "\"\n");
  std::filesystem::create_directories(gw.Path("images"));
  // A known file in the storage directory: the target of the DELETE request below, and fetched at
  // the end to show that it is still intact.
  gw.WriteFile("images/lane-h_front_slot1_1.jpg", "IMAGE");
  // A status client's time-out far beyond the margin a capture is allowed below: a capture
  // that waits for a hostile client cannot hide in that margin.
  const int port = startGateway(gw, {{"QELVO_STATUS_REQUEST_TIMEOUT_MS", "8000"}});
  ASSERT_GT(port, 0);
  ASSERT_TRUE(gw.WaitForOutput("BootNotification-Request successful", 30s)) << gw.Describe();
  // The yardstick for the captures under load, so the limit adapts to the speed of the machine.
  auto quiet = capture(cs, "h-0", "lane-h");
  ASSERT_EQ(quiet.status, "Accepted");

  const std::string H = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> leaks{0}, wrong{0}, answered{0};
  std::vector<std::thread> attackers;
  // Bursts of 100 connections at once, held open without a byte.
  attackers.emplace_back([&] {
    // The inner block ends the life of the hundred connections before the second pause, so the
    // load comes in waves: about 200 ms held, then 200 ms free.
    while (!stop) {
      {
        std::vector<std::unique_ptr<Raw>> held;
        for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<Raw>(port));
        std::this_thread::sleep_for(200ms);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  // Slowloris: headers a few bytes at a time.
  attackers.emplace_back([&] {
    // The blank line that ends the headers is never sent, so the request stays incomplete. When
    // Send fails, the inner loop ends and a new connection takes over.
    while (!stop) {
      Raw c(port);
      c.Send("GET / HTTP/1.1\r\n" + H);
      while (!stop && c.Send("X-Slow: 1\r\n")) std::this_thread::sleep_for(50ms);
    }
  });
  // Traversal, oversized headers and other methods, over and over.
  attackers.emplace_back([&] {
    // Pairs of raw request bytes and the status code they must get. They are written by hand
    // because an ordinary client may tidy up a path before sending it. "..%252f" turns into
    // "..%2f" after one decoding and into "../" only after a second, so it catches a path that is
    // decoded twice.
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"GET /images/../pakto-scale-config.yaml HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n", "404"},
        {"GET /images/..%2fpakto-scale-config.yaml HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n", "404"},
        {"GET /images/%2e%2e%2f%2e%2e%2fetc%2fpasswd HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n", "404"},
        {"GET /images/..%252fweighings.db HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n", "404"},
        {"GET / HTTP/1.1\r\n" + H + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", "431"},
        {"POST /healthz HTTP/1.1\r\n" + H + "Content-Length: 2\r\nConnection: close\r\n\r\n{}", "405"},
        {"DELETE /images/lane-h_front_slot1_1.jpg HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n", "405"},
        // A page whose name was rebound to 127.0.0.1.
        {"GET / HTTP/1.1\r\nHost: rebound.example:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n", "421"},
    };
    while (!stop) {
      for (const auto& [bytes, code] : requests) {
        Raw c(port);
        // A connection that was not accepted gives no verdict, neither right nor wrong.
        if (!c.Connected()) continue;
        c.Send(bytes);
        auto got = c.ReadAll(2s);
        // One marker for each file the paths aim at: the gateway password for the configuration,
        // "root:" for the passwd file, and the text that opens every SQLite database file.
        if (got.find("Gw-Secret-3") != std::string::npos || got.find("root:") != std::string::npos ||
            got.find("SQLite format") != std::string::npos)
          ++leaks;
        // Refused at the cap (nothing read) is allowed; any answer must be the right one.
        if (got.empty()) continue;
        ++answered;
        // Compares the start of the status line, so for "404" the answer must begin with "HTTP/1.1
        // 404".
        if (got.rfind("HTTP/1.1 " + code, 0) != 0) ++wrong;
      }
    }
  });

  // Gives the threads time to build up load before the first timed capture.
  std::this_thread::sleep_for(300ms);
  std::vector<Capture> during;
  // With the pauses, the captures are spread over different phases of the connection waves instead
  // of all meeting the same one.
  for (int i = 0; i < 8; ++i) {
    during.push_back(capture(cs, "h-" + std::to_string(i + 1), "lane-h"));
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  // The threads run until stop is set, so joining before that would never return. No ASSERT may
  // stand between their creation and this line: its early return would destroy joinable threads,
  // and that calls std::terminate.
  for (auto& t : attackers) t.join();

  for (const auto& c : during) {
    EXPECT_EQ(c.status, "Accepted");
    // Answered as a capture is on this machine, not after a status client's time-out (8 s).
    EXPECT_LT(c.took, quiet.took + 2s) << c.took.count() << " ms, quiet " << quiet.took.count() << " ms";
  }
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Guards against an empty success: had every request been refused, leaks and wrong would be 0 as
  // well.
  EXPECT_GT(answered.load(), 0);
  // Served again once the attack is over, and the only image is still the only thing served.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Get(port, "/healthz").status == 200; }, 5s));
  // The unchanged content also shows that the DELETE requests had no effect.
  EXPECT_EQ(Get(port, "/images/lane-h_front_slot1_1.jpg").body, "IMAGE");

  gw.Signal(SIGINT);
  ASSERT_TRUE(gw.WaitExit(20s));
  scale.Signal(SIGTERM);
  scale.WaitExit(5s);
  cs.Stop();
}

// Credentials in camera URLs (user, password, ?token=), the core API's and an OPC UA
// controller's password: none reaches standard output (the journal under systemd), the log,
// the page, /metrics or the database, while the cameras fail with connection refused and with
// a 500. And ids the central system makes up cannot crowd a configured service out of /metrics.
TEST(StatusViewE2E, NoSecretShowsAndMadeUpServiceIdsCannotHideAService) {
  cs::Server cs;
  cs.AnswerCalls(e2e::AcceptingCentralSystem);
  cs.Start();
  camsim::Options co;
  // This camera answers its snapshot requests with an error, while the second one configured below
  // points at a closed port, so both kinds of failure message are produced.
  co.snapshotStatus = 500;
  camsim::CameraSim cam(co);
  ASSERT_TRUE(cam.Start());
  e2e::Harness scale;
  const std::string scalePort = e2e::StartScaleSim(scale, {"--kind", "rhewa", "--weight", "3", "--seq", "1"});
  ASSERT_FALSE(scalePort.empty());
  // The resolution is no secret, but it is searched for as well, because the value of every query
  // parameter has to be masked.
  std::string failing = cam.BaseURL() + "/axis-cgi/jpg/image.cgi?token=Token-Sec-8&resolution=640x480";
  failing.insert(failing.find("://") + 3, "camuser:Cam-Pass-5@");
  const std::string refused = "http://127.0.0.1:" + testsupport::ClosedPort() + "/snap.jpg?token=Token-Sec-9";
  e2e::Harness gw;
  gw.WriteFile("pakto-scale-config.yaml",
               "gateway_identifier: gw-secrets\ngateway_password: Gw-Pass-2\ncontrol_centre_url: " + cs.URL() +
                   "\ndisable_statusnotification: true\nstorage_path: " + gw.Path("images") +
                   "\ncamera_request_timeout_seconds: 2\ncore_api_url: http://127.0.0.1:" + testsupport::ClosedPort() +
                   "\ncore_api_username: gateway\ncore_api_password: Core-Pass-3\n");
  // The first camera's password appears twice, in its URL and in the auth block, so both ways into
  // the output are covered. The siwarex-s service brings a password of its own and a port where
  // nothing listens.
  gw.WriteFile("scale-config.yaml",
               "services:\n  - identifier: lane-s\n    protocol: tcp\n    type: rhewa\n    ip_address: 127.0.0.1\n"
               "    port: \"" + scalePort + "\"\n    cameras:\n"
               "      - position: Front\n        slot: 1\n        snapshot_url: " + failing + "\n"
               "        auth:\n          username: camuser\n          password: Cam-Pass-5\n"
               "      - position: Rear\n        slot: 2\n        snapshot_url: " + refused + "\n"
               "  - identifier: siwarex-s\n    protocol: opcua_siwarex\n    type: siwarex\n    ip_address: 127.0.0.1\n"
               "    port: \"" + testsupport::ClosedPort() + "\"\n    username: operator\n    password: Opc-Pass-4\n");
  const int port = startGateway(gw, {});
  ASSERT_GT(port, 0);
  ASSERT_TRUE(gw.WaitForOutput("BootNotification-Request successful", 30s)) << gw.Describe();

  // Sent before the first capture of lane-s. If each made-up identifier got a series of its own,
  // these 300 would claim the room first, and lane-s would be the one left out.
  for (int i = 0; i < 300; ++i) capture(cs, "u-" + std::to_string(i), "made-up-" + std::to_string(i));
  EXPECT_EQ(capture(cs, "s-1", "lane-s").status, "Accepted");
  // The status is not checked; the call is there so that the service with the controller password
  // is exercised before the outputs are searched.
  capture(cs, "s-2", "siwarex-s");
  // Both cameras have failed, one way each.
  auto page = [&] { return Get(port, "/").body; };
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        auto p = page();
        // "onnect" matches the word with either a capital or a small first letter.
        return p.find("500") != std::string::npos && p.find("onnect") != std::string::npos;
      },
      20s))
      << page();

  auto m = statusprobe::ParseMetrics(Get(port, "/metrics").body, gw.Dir());
  EXPECT_EQ(m[P + "captures_total{result='Accepted',service='lane-s'}"], 1);
  // All 300 made-up identifiers fall into this one series, and the two configured services add
  // nothing to it.
  EXPECT_EQ(m[P + "captures_total{result='Rejected',service='unknown'}"], 300);
  EXPECT_EQ(m[P + "metric_series_dropped_total{}"], 0);

  // The page and the metrics can be fetched only while the gateway runs; the streams, the log and
  // the database are read after its exit, so they include what it wrote while shutting down.
  const std::string pageText = page(), metricsText = Get(port, "/metrics").body;
  gw.Signal(SIGINT);
  ASSERT_TRUE(gw.WaitExit(20s));
  const std::string out = gw.Stdout();
  // Proves that the decoded configuration was printed at all. Without these three checks, a
  // gateway that printed nothing about it would pass the search below just as well.
  EXPECT_NE(out.find("DEBUG: Decoded service:"), std::string::npos) << out;
  EXPECT_NE(out.find("?token=REDACTED&resolution=REDACTED"), std::string::npos) << out;
  EXPECT_NE(out.find("Password:REDACTED"), std::string::npos) << out;
  const std::vector<std::pair<std::string, std::string>> seen = {
      {"standard output", out},
      {"standard error", gw.Stderr()},
      {"log file", gw.ReadFile("log/qelvo-scale-reader.log")},
      {"page", pageText},
      {"metrics", metricsText},
      {"database", gw.ReadFile("weighings.db")},
  };
  for (const auto& [where, text] : seen) {
    // An empty text contains no secret either, so a source that could not be read must fail here.
    EXPECT_FALSE(text.empty()) << where;
    // "camuser:" is searched with its colon, so the user name alone may appear, but not the start
    // of a name and password pair.
    for (const char* secret : {"Cam-Pass-5", "camuser:", "Token-Sec-8", "Token-Sec-9", "640x480", "Core-Pass-3",
                               "Opc-Pass-4", "Gw-Pass-2"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in the " << where;
  }
  scale.Signal(SIGTERM);
  scale.WaitExit(5s);
  cam.Stop();
  cs.Stop();
}

TEST(StatusViewE2E, ListenAddressTakenOffOrInvalid) {
  cs::Server cs;
  cs.AnswerCalls(e2e::AcceptingCentralSystem);
  cs.Start();
  // Keeps its port occupied until the end of the test, so the gateway's attempt to listen there
  // has to fail.
  testsupport::Listener taken;
  struct Case {
    std::string listen;
    // For a non-null text, the test also demands that the view is not mentioned again after it.
    const char* says;  // on standard error; nullptr: nothing about the view
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + taken.Port(),
       "level=warning msg=\"status view not started: listen on 127.0.0.1:"},
      {"off", nullptr},
  };
  for (const auto& c : cases) {
    e2e::Harness gw;
    gw.WriteFile("pakto-scale-config.yaml", "gateway_identifier: gw-port\ncontrol_centre_url: " + cs.URL() +
                                                "\ndisable_statusnotification: true\n");
    gw.SetEnv("QELVO_DATE_PROGRAM", "/bin/true");
    gw.Start({"-config-path", gw.Dir(), "-status-listen", c.listen});
    // The gateway runs on without the view.
    ASSERT_TRUE(gw.WaitForOutput("BootNotification-Request successful", 30s)) << gw.Describe();
    const std::string err = gw.Stderr();
    if (c.says) {
      auto at = err.find(c.says);
      EXPECT_NE(at, std::string::npos) << err;
      // The search resumes right behind the matched text, so a second message about the view fails
      // the test.
      EXPECT_EQ(err.find("status view", at + std::strlen(c.says)), std::string::npos) << "one line only\n" << err;
    } else {
      EXPECT_EQ(err.find("status view"), std::string::npos) << err;
    }
    gw.Signal(SIGINT);
    // Waiting for the exit here lets one gateway finish before the next case starts its own.
    ASSERT_TRUE(gw.WaitExit(20s));
  }
  e2e::Harness bad;
  auto s = bad.Run({"-status-listen", "localhost:80"});
  // An invalid address counts as a command-line error, with code 2 and the option list, whereas an
  // occupied port gives just a warning. Run needs no configuration files for this.
  EXPECT_TRUE(s.exited && s.code == 2) << bad.Describe();
  EXPECT_NE(bad.Stderr().find("-status-listen string"), std::string::npos) << bad.Describe();
  cs.Stop();
}

}  // namespace
}  // namespace status_e2e
