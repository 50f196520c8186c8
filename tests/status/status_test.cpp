// The status view through real loopback sockets: a seeded database file, a real image
// directory, and hostile clients.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/metrics.h"
#include "configs/service_config.h"
#include "status/render.h"
#include "status/server.h"
#include "status/status_probe.h"
#include "store/lpr_events.h"
#include "store/sqlite.h"
#include "store/status_reader.h"
#include "store/weighings.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "upload/image_names.h"

namespace statustest {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using statusprobe::Get;
using statusprobe::Raw;

void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A gateway's working directory: weighings.db with three camera weighings, the images of
// two of them in storage/, a secret next to storage/, and one scale service with a camera.
class StatusServer : public ::testing::Test {
 protected:
  void SetUp() override {
    storage = dir / "storage";
    std::filesystem::create_directories(storage);
    auto db = store::OpenDatabase(dir / "weighings.db");
    ASSERT_TRUE(db);
    store::Weighings w("weighings", *db);
    ASSERT_TRUE(w.CreateIfNotExists());
    const auto t0 = common::FromUTC(2026, 12, 17, 8, 0, 0);
    image1 = upload::BuildImageName("lane-a", "entry", 1, t0);
    image2 = upload::BuildImageName("lane-a", "entry", 1, t0 + 1min);
    writeFile(storage + "/" + image1, "JPEG-ONE");
    writeFile(storage + "/" + image2, "JPEG-TWO");
    writeFile(dir / "secret.jpg", "TOP-SECRET");
    auto row = [&](common::SysTime at, const std::string& ulid, const std::string& plate, std::vector<std::string> images) {
      store::WeighingsItem r;
      r.Datetime = at;
      r.Weight = 12.5;
      r.ULID = ulid;
      r.ServiceID = "lane-a";
      r.ServiceType = "rhewa";
      r.SeqNumber = "100";
      r.LicensePlate = plate;
      r.ImageFiles = std::move(images);
      r.LPRWindowStart = at - 5s;
      r.LPRWindowEnd = at + 2s;
      r.LPRFinalizationDeadline = at + 7s;
      auto id = w.InsertOne(r);
      EXPECT_TRUE(id);
      // A plate is set by the matcher, not by the insert.
      auto session = (*db)->Lock();
      auto st = session.Prepare("UPDATE weighings SET LicensePlate = ? WHERE id = ?");
      EXPECT_TRUE(st && st->BindAll(plate, id.value_or(0)) && st->Exec());
      return id.value_or(0);
    };
    // sent with its upload id; failing once; abandoned after three failures
    auto sent = row(t0, "01JSENT0000000000000000000", "B AB 123", {image1});
    ASSERT_TRUE(w.UpdateUploadResult(sent, "created", "up-77", false));
    ASSERT_TRUE(w.MarkImagesSent(sent, t0 + 1s));
    auto failing = row(t0 + 1min, "01JFAIL0000000000000000000", "<script>alert(1)</script>", {image2});
    ASSERT_TRUE(w.MarkImageSendFailed(failing, "core API answered 502"));
    auto abandoned = row(t0 + 2min, "01JGONE0000000000000000000", "", {"../../etc/passwd", "lane-a_entry_slot1_9.jpg"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.MarkImageSendFailed(abandoned, "timeout"));

    configs::SetServiceConfigInstance({{{{"identifier", "lane-a"},
                                         {"protocol", "tcp"},
                                         {"type", "north gate"},  // free text: not the kind
                                         {"ip_address", "127.0.0.1"},
                                         {"port", "4001"},
                                         {"cameras", json::array({{{"position", "Entry"},
                                                                    {"slot", 1},
                                                                    {"base_url", "http://admin:campw@127.0.0.1:9/?token=tok-Secret"},
                                                                    {"auth", {{"username", "u"}, {"password", "authpw"}}},
                                                                    {"licenseplate_enabled", true},
                                                                    {"optics", {{"magnificationLevel", 3}}}}})}}}});
    opts.listen = "127.0.0.1:0";
    opts.requestTimeout = 300ms;
    opts.maxImageBytes = 64;
    opts.view.dbPath = dir / "weighings.db";
    opts.view.storagePath = storage;
    opts.view.storageMaxMB = 1;
    opts.view.cacheFor = 0ms;
  }
  void TearDown() override { configs::SetServiceConfigInstance({}); }

  void start() {
    auto s = status::Server::Start(opts, registry);
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    port = server->Port();
  }

  // The Host header a browser on this machine sends.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  testsupport::TempDir dir{"status-test"};
  std::string storage, image1, image2;
  status::ServerOptions opts;
  common::metrics::Registry registry;
  std::unique_ptr<status::Server> server;
  int port = 0;
};

TEST_F(StatusServer, PageShowsTheWeighingsEscapedWithTheirUploadStateAndNoSecret) {
  start();
  registry.Note("service", "lane-a", {{"result", "Accepted"}, {"weight", "12.50"}, {"scale_took", "35ms"}});
  auto r = Get(port, "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  const auto& p = r.body;
  EXPECT_NE(p.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(p.find("name=\"viewport\""), std::string::npos);
  for (const char* text : {"01JSENT0000000000000000000", "B AB 123", "up-77", "01JFAIL0000000000000000000",
                           "core API answered 502", "abandoned", "3 attempts", "Accepted", "35ms", "entry-slot1",
                           "3 (configured)", "127.0.0.1:4001", "<td>rhewa</td>"})
    EXPECT_NE(p.find(text), std::string::npos) << text;
  EXPECT_NE(p.find("src=\"/images/" + image1 + "\""), std::string::npos);
  // A plate is data, never markup; a stored name that capture does not write is not linked.
  EXPECT_EQ(p.find("<script>"), std::string::npos);
  EXPECT_NE(p.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(p.find("etc/passwd"), std::string::npos);
  EXPECT_NE(p.find("src=\"/images/lane-a_entry_slot1_9.jpg\""), std::string::npos);
  // Nothing from outside, nothing secret.
  EXPECT_EQ(p.find("src=\"http"), std::string::npos);
  for (const char* secret : {"campw", "admin:", "authpw", "tok-Secret"}) EXPECT_EQ(p.find(secret), std::string::npos) << secret;
}

TEST_F(StatusServer, ImagesServeOnlyTheFilesCaptureWritesIntoStorage) {
  ::symlink((dir / "secret.jpg").c_str(), (storage + "/lane-a_entry_slot1_5.jpg").c_str());
  std::filesystem::create_directory(storage + "/lane-a_entry_slot1_6.jpg");
  writeFile(storage + "/lane-a_entry_slot1_7.jpg", std::string(65, 'x'));
  writeFile(storage + "/notes.txt", "not an image");
  start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/images/" + image1, 200, "JPEG-ONE"},
      {"/images/" + status::EncodePathSegment(image2), 200, "JPEG-TWO"},
      {"/images/" + image1 + "?size=large", 200, "JPEG-ONE"},
      {"/images/../secret.jpg", 404, ""},
      {"/images/..%2fsecret.jpg", 404, ""},
      {"/images/%2e%2e%2fsecret.jpg", 404, ""},
      {"/images/%252e%252e%252fsecret.jpg", 404, ""},
      {"/images/..%2f..%2fstorage%2f" + image1, 404, ""},
      {"/images/" + image1 + "%00.txt", 404, ""},
      {"/images/%zz", 404, ""},
      {"/images/notes.txt", 404, ""},
      {"/images/lane-a_entry_slot1_5.jpg", 404, ""},  // a link out of the directory
      {"/images/lane-a_entry_slot1_6.jpg", 404, ""},  // a directory
      {"/images/lane-a_entry_slot1_8.jpg", 404, ""},  // absent
      {"/images/lane-a_entry_slot1_7.jpg", 413, ""},  // past the size cap
      {"/images/", 404, ""},
      {"/weighings.db", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Get(port, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body.find("TOP-SECRET"), std::string::npos) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.target;
      EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
    }
  }
  // Unnormalised paths, as a raw client sends them.
  for (const char* target : {"/images/../secret.jpg", "/images/./../secret.jpg", "/images//etc/passwd"}) {
    Raw c(port);
    ASSERT_TRUE(c.Send(std::string("GET ") + target + " HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n"));
    auto got = c.ReadAll(2s);
    EXPECT_EQ(got.rfind("HTTP/1.1 404", 0), 0u) << target << got;
    EXPECT_EQ(got.find("TOP-SECRET"), std::string::npos);
  }
}

TEST_F(StatusServer, OnlyGetAndHeadAreAnswered) {
  start();
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    auto r = statusprobe::Request(port, m, "/");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.header("Allow"), "GET, HEAD") << m;
  }
  // TRACE and an unknown verb, as raw bytes
  for (const char* line : {"TRACE / HTTP/1.1", "BREW /metrics HTTP/1.1"}) {
    Raw c(port);
    ASSERT_TRUE(c.Send(std::string(line) + "\r\n" + host() + "Connection: close\r\n\r\n"));
    auto got = c.ReadAll(2s);
    EXPECT_TRUE(got.rfind("HTTP/1.1 405", 0) == 0 || got.rfind("HTTP/1.1 400", 0) == 0) << line << got;
  }
  auto get = Get(port, "/images/" + image1);
  auto head = statusprobe::Request(port, "HEAD", "/images/" + image1);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
}

TEST_F(StatusServer, OversizedOrMalformedRequestsAreRefusedAndClosed) {
  start();
  struct Case {
    std::string bytes;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n", "431"},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "431"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(4000, 'b'), "413"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "400"},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http at all\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    Raw raw(port);
    ASSERT_TRUE(raw.Connected());
    raw.Send(c.bytes);
    bool closed = false;
    auto got = raw.ReadAll(3s, &closed);
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << got.substr(0, 80);
    EXPECT_TRUE(closed);
  }
  // Each refusal is counted by its answer.
  auto m = statusprobe::ParseMetrics(Get(port, "/metrics").body, dir.path);
  const std::string p = "qelvo_scale_reader_status_refused_total";
  EXPECT_EQ(m[p + "{code='431'}"], 2);
  EXPECT_EQ(m[p + "{code='413'}"], 1);
  EXPECT_EQ(m[p + "{code='400'}"], 2);
}

TEST_F(StatusServer, SlowAndNumerousClientsAreCutOffWhileOthersAreServed) {
  opts.maxConnections = 16;
  // Far apart from "at once", so that a close by the deadline is not taken for the cap's.
  opts.requestTimeout = 1s;
  start();
  const auto t0 = std::chrono::steady_clock::now();
  // One client trickling its headers, then 100 connections at once that send nothing.
  Raw slow(port);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    slow.Send("GET / HTTP/1.1\r\n");
    while (!stop && slow.Send("X-A: b\r\n")) std::this_thread::sleep_for(30ms);
  });
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Raw>(port));
  // Accepted in order: the slow one and the first 15 hold the 16 places, the other 85 are
  // closed at once, all while the first ones are still within their deadline.
  const auto refused = [&] { return registry.Value("status_connections_refused_total"); };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return refused() >= 85; })) << refused() << " of 100 refused";
  std::vector<bool> closed(idle.size());
  for (std::size_t i = 0; i < idle.size(); ++i) {
    bool c = false;
    idle[i]->ReadAll(10ms, &c);
    closed[i] = c;
  }
  const bool withinDeadline = std::chrono::steady_clock::now() - t0 < opts.requestTimeout;
  for (std::size_t i = 15; i < idle.size(); ++i) EXPECT_TRUE(closed[i]) << "connection " << i;
  if (withinDeadline)
    for (std::size_t i = 0; i < 15; ++i) EXPECT_FALSE(closed[i]) << "connection " << i << " is within the cap";
  // The rest by the request deadline, the trickling one included.
  for (auto& c : idle) {
    bool gone = false;
    c->ReadAll(3s, &gone);
    EXPECT_TRUE(gone);
  }
  bool slowClosed = false;
  slow.ReadAll(3s, &slowClosed);
  stop = true;
  trickle.join();
  EXPECT_TRUE(slowClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(refused(), 85);
  // The view is free again.
  auto r = Get(port, "/healthz");
  EXPECT_EQ(r.status, 503);
}

TEST_F(StatusServer, MetricsReadByAnIndependentParser) {
  start();
  registry.Add("captures_total", {{"service", "lane-a"}, {"result", "Accepted"}});
  registry.Add("captures_total", {{"service", "lane-a"}, {"result", "Accepted"}});
  registry.Add("captures_total", {{"service", "odd \"id\" \\ with\nnewline"}, {"result", "Rejected"}});
  registry.Observe("capture_duration_seconds", {{"service", "lane-a"}}, 0.03);
  registry.Observe("capture_duration_seconds", {{"service", "lane-a"}}, 4);
  registry.Set("link_up", {}, 1);
  registry.Set("central_answer_timestamp_seconds", {{"call", "Heartbeat"}},
               common::metrics::EpochSeconds(common::Now() - 3s));
  auto r = Get(port, "/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto m = statusprobe::ParseMetrics(r.body, dir.path);
  ASSERT_EQ(m.count("!error{}"), 0u) << r.body;
  const std::string p = "qelvo_scale_reader_";
  EXPECT_EQ(m[p + "captures_total{result='Accepted',service='lane-a'}"], 2);
  EXPECT_EQ(m[p + "captures_total{result='Rejected',service='odd \"id\" \\\\ with\\nnewline'}"], 1);
  EXPECT_EQ(m[p + "capture_duration_seconds_bucket{le='0.05',service='lane-a'}"], 1);
  EXPECT_EQ(m[p + "capture_duration_seconds_bucket{le='+Inf',service='lane-a'}"], 2);
  EXPECT_EQ(m[p + "capture_duration_seconds_count{service='lane-a'}"], 2);
  EXPECT_EQ(m[p + "link_up{}"], 1);
  EXPECT_EQ(m[p + "reconnects_total{}"], 0);
  EXPECT_NEAR(m[p + "heartbeat_answer_age_seconds{}"], 3, 2);
  EXPECT_EQ(m[p + "uploads{state='sent'}"], 1);
  EXPECT_EQ(m[p + "uploads{state='failed'}"], 1);
  EXPECT_EQ(m[p + "uploads{state='abandoned'}"], 1);
  EXPECT_EQ(m[p + "uploads{state='pending'}"], 0);
  EXPECT_EQ(m[p + "plate_updates{state='pending'}"], 1);
  EXPECT_EQ(m[p + "database_rows{table='weighings'}"], 3);
  EXPECT_EQ(m[p + "image_directory_bytes{}"], 16);
  EXPECT_EQ(m[p + "image_directory_limit_bytes{}"], 1024 * 1024);
  // The process's own figures under the names every exporter uses.
  EXPECT_GT(m["process_resident_memory_bytes{}"], 0);
  EXPECT_NEAR(m["process_start_time_seconds{}"], common::metrics::EpochSeconds(common::Now()), 600);
  EXPECT_EQ(m.count(p + "resident_memory_bytes{}"), 0u);
  // A configured service has its capture series before its first capture.
  EXPECT_EQ(m.count(p + "captures_total{result='Accepted',service='lane-a'}"), 1u);
  // A transport that is down wins over the gateway's own flag, as on the page.
  server->SetLinkProbe([] { return false; });
  EXPECT_EQ(statusprobe::ParseMetrics(Get(port, "/metrics").body, dir.path)[p + "link_up{}"], 0);
}

TEST_F(StatusServer, HealthFollowsTheLinkAndTheLastAnswer) {
  start();
  auto answered = [&](common::SysTime at) {
    registry.Set("central_answer_timestamp_seconds", {{"call", "BootNotification"}}, common::metrics::EpochSeconds(at));
  };
  registry.Set("heartbeat_interval_seconds", {}, 1);
  struct Case {
    bool up;
    std::optional<std::chrono::seconds> answerAge;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {false, std::nullopt, 503, "central system link is down"},
      {true, std::nullopt, 503, "central system has not answered yet"},
      {true, 0s, 200, "ok: central system answered"},
      {true, 3s, 200, "ok: central system answered"},
      {true, 5s, 503, "no answer from the central system for 5"},
      {false, 0s, 503, "central system link is down"},
  };
  for (const auto& c : cases) {
    registry.Set("link_up", {}, c.up ? 1 : 0);
    answered(c.answerAge ? common::Now() - *c.answerAge : common::SysTime{});
    auto r = Get(port, "/healthz");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.find(c.reason), 0u) << r.body;
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
  }
  // The transport's own state counts too.
  answered(common::Now());
  server->SetLinkProbe([] { return false; });
  EXPECT_EQ(Get(port, "/healthz").status, 503);
}

TEST_F(StatusServer, AnAddressInUseIsAnErrorAndTheListenTextIsChecked) {
  testsupport::Listener taken;
  opts.listen = "127.0.0.1:" + taken.Port();
  auto s = status::Server::Start(opts, registry);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("listen on 127.0.0.1:" + taken.Port()), std::string::npos) << s.error().Text();

  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {{"127.0.0.1:8480", true, "127.0.0.1", 8480}, {"[::1]:0", true, "::1", 0},
                        {"0.0.0.0:80", true, "0.0.0.0", 80},         {"off", true, "", -1},
                        {"localhost:8480", false, "", 0},            {"127.0.0.1", false, "", 0},
                        {"127.0.0.1:65536", false, "", 0},           {"127.0.0.1:-1", false, "", 0},
                        {"[::1]8480", false, "", 0},                 {"", false, "", 0}};
  // Names the view may be reached by, after the address.
  auto named = status::ParseListen("0.0.0.0:8480,gw-7.local,GW7");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->names, (std::vector<std::string>{"gw-7.local", "GW7"}));
  for (const char* bad : {"127.0.0.1:8480,", "127.0.0.1:8480,,x", "127.0.0.1:8480,bad name", "127.0.0.1:8480,a/b"})
    EXPECT_FALSE(status::ParseListen(bad)) << bad;
  for (const auto& c : cases) {
    auto a = status::ParseListen(c.text);
    ASSERT_EQ(static_cast<bool>(a), c.ok) << c.text;
    if (!c.ok) continue;
    if (c.port < 0) {
      EXPECT_FALSE(*a) << c.text;
      continue;
    }
    ASSERT_TRUE(*a);
    EXPECT_EQ((*a)->host, c.host);
    EXPECT_EQ((*a)->port, c.port);
  }
}

// A page of another site whose name was rebound to 127.0.0.1 sends its own name as Host.
TEST_F(StatusServer, OnlyRequestsAddressedToTheViewAreAnswered) {
  opts.listen = "127.0.0.1:0,Gw-7.example";
  start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string request;  // request line and headers, without the blank line
    const char* status;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p, "200"},
      {"GET /metrics HTTP/1.1\r\nHost: localhost:" + p, "200"},
      {"GET /metrics HTTP/1.1\r\nHost: LOCALHOST:" + p, "200"},
      {"GET /healthz HTTP/1.1\r\nHost: gw-7.example:" + p, "503"},
      {"GET / HTTP/1.1\r\nHost: attacker.example:" + p, "421"},
      {"GET /images/" + image1 + " HTTP/1.1\r\nHost: rebind.attacker.example:" + p, "421"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1", "421"},          // another port: another server
      {"GET / HTTP/1.1\r\nHost: 127.0.0.2:" + p, "421"},     // not the listen address
      {"GET / HTTP/1.1\r\nHost: user@127.0.0.1:" + p, "421"},
      {"GET / HTTP/1.1", "400"},                               // HTTP/1.1 without Host
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: attacker.example", "400"},
      {"GET /metrics HTTP/1.0", "200"},                        // HTTP/1.0 needs none
      // Absolute form: its authority is the one that counts.
      {"GET http://127.0.0.1:" + p + "/metrics HTTP/1.1\r\nHost: 127.0.0.1:" + p, "200"},
      {"GET http://localhost:" + p + "/images/" + image1 + "?x=1 HTTP/1.1\r\nHost: attacker.example", "200"},
      {"GET http://attacker.example:" + p + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p, "421"},
      {"GET ftp://127.0.0.1:" + p + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + p, "400"},
  };
  for (const auto& c : cases) {
    Raw raw(port);
    ASSERT_TRUE(raw.Send(c.request + "\r\nConnection: close\r\n\r\n"));
    auto got = raw.ReadAll(3s);
    EXPECT_EQ(got.substr(0, 12).substr(9), c.status) << c.request << "\n" << got.substr(0, 200);
    if (std::string(c.status) == "421") {
      // Nothing of the gateway's in it.
      EXPECT_EQ(got.find("JPEG"), std::string::npos);
      EXPECT_EQ(got.find("lane-a"), std::string::npos);
    }
  }
  auto m = statusprobe::ParseMetrics(Get(port, "/metrics").body, dir.path);
  EXPECT_EQ(m["qelvo_scale_reader_status_refused_total{code='421'}"], 6);
}

// An answer not yet read by its client holds its image; others wait for the browser's next try.
TEST_F(StatusServer, ImageBytesInFlightAreCapped) {
  opts.maxImageBytes = 16u << 20;
  opts.maxImageBytesInFlight = 10u << 20;
  opts.requestTimeout = 20s;
  const std::string big1 = upload::BuildImageName("lane-a", "entry", 1, common::FromUTC(2026, 12, 17, 9, 0, 0));
  const std::string big2 = upload::BuildImageName("lane-a", "entry", 1, common::FromUTC(2026, 12, 17, 9, 1, 0));
  writeFile(storage + "/" + big1, std::string(8u << 20, 'a'));
  writeFile(storage + "/" + big2, std::string(8u << 20, 'b'));
  start();
  Raw stalled(port);
  ASSERT_TRUE(stalled.Send("GET /images/" + big1 + " HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  auto busy = Get(port, "/images/" + big2);
  EXPECT_EQ(busy.status, 503);
  // Small ones still fit beside it.
  EXPECT_EQ(Get(port, "/images/" + image1).status, 200);
  // Once read, the bytes are free again.
  EXPECT_GE(stalled.ReadAll(20s).size(), 8u << 20);
  EXPECT_EQ(Get(port, "/images/" + big2).body.size(), 8u << 20);
}

// A listener whose accept fails at once, over and over (out of descriptors, or here a
// listening socket shut down under it), must wait between tries, not spin a core.
TEST_F(StatusServer, AcceptFailuresBackOff) {
  opts.acceptBackoffMin = 10ms;
  opts.acceptBackoffMax = 100ms;
  start();
  int listener = -1;
  for (int fd = 0; fd < 4096 && listener < 0; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int accepting = 0;
    socklen_t olen = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &olen) == 0 && accepting)
      listener = fd;
  }
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  std::this_thread::sleep_for(500ms);
  const double failures = registry.Value("status_accept_errors_total");
  // 10, 20, 40, 80 ms, then every 100 ms: under ten in half a second; a spin makes thousands.
  EXPECT_GE(failures, 3);
  EXPECT_LE(failures, 15);
}

// The view's statements on a real file: each through an index or a bounded range, never a
// walk of the weighings table, and the counts the store keeps agree with a recount.
TEST_F(StatusServer, ViewReadsUseIndexesAndKeptCountsAgree) {
  auto db = store::OpenDatabase(dir / "weighings.db");
  ASSERT_TRUE(db);
  store::LPREvents events("lpr_events", *db);
  ASSERT_TRUE(events.CreateIfNotExists());
  {
    auto s = (*db)->Lock();
    for (const auto& sql : store::StatusReader::Statements()) {
      auto st = s.Prepare("EXPLAIN QUERY PLAN " + sql);
      ASSERT_TRUE(st) << sql;
      std::string plan;
      for (auto row = st->Step(); row && *row; row = st->Step()) plan += st->Text(3) + "\n";
      // The counts table is a handful of rows; the weighings table is never walked.
      EXPECT_FALSE(std::regex_search(plan, std::regex("SCAN weighings( |$)", std::regex::multiline)))
          << sql << "\n" << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
    }
  }
  // Rows come, change state and go; the kept counts follow.
  store::Weighings w("weighings", *db);
  for (int i = 0; i < 30; ++i) {
    store::WeighingsItem r;
    r.Weight = i;
    r.ServiceID = "lane-a";
    if (i % 2) r.ImageFiles = {"lane-a_entry_slot1_" + std::to_string(100 + i) + ".jpg"};
    auto id = w.InsertOne(r);
    ASSERT_TRUE(id);
    if (i % 3 == 0) ASSERT_TRUE(w.MarkImageSendFailed(*id, "GET \"http://u:p@cam/x?token=T\": boom"));
    if (i % 5 == 1) ASSERT_TRUE(w.MarkImagesSent(*id, common::Now()));
  }
  ASSERT_TRUE(w.PruneOldRows(20));
  auto reader = store::StatusReader::Open(dir / "weighings.db", 100ms);
  ASSERT_TRUE(reader);
  auto read = (*reader)->Read(20, {{"lane-a", "entry-slot1"}});
  ASSERT_TRUE(read) << read.error().Text();
  auto s = (*db)->Lock();
  auto recount = [&](const std::string& where) {
    auto st = s.Prepare("SELECT COUNT(*) FROM weighings WHERE " + where);
    EXPECT_TRUE(st && st->Step().value_or(false));
    return st ? st->Int64(0) : -1;
  };
  const std::string images = "IFNULL(ImageFiles, '') != '' AND ";
  EXPECT_EQ(read->rows, recount("1"));
  EXPECT_EQ(read->images.sent, recount(images + "ImagesSentAt IS NOT NULL"));
  EXPECT_EQ(read->images.pending, recount(images + "ImagesSentAt IS NULL AND IFNULL(ImageSendAttempts, 0) = 0"));
  EXPECT_EQ(read->images.failed, recount(images + "ImagesSentAt IS NULL AND ImageSendAttempts BETWEEN 1 AND 2"));
  EXPECT_EQ(read->images.abandoned, recount(images + "ImagesSentAt IS NULL AND ImageSendAttempts >= 3"));
  EXPECT_EQ(read->rows, 20);
  EXPECT_EQ(read->last.size(), 20u);
  EXPECT_GT(read->last.front().id, read->last.back().id);
  EXPECT_FALSE(read->lastImagesSentAt.empty());
  // The read is over: a writer gets the file at once.
  ASSERT_TRUE(s.Exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(s.Exec("COMMIT"));
}

TEST(MetricsRegistry, OutsideNamesCannotGrowItWithoutBound) {
  common::metrics::Registry r;
  for (int i = 0; i < 1000; ++i) r.Add("captures_total", {{"service", "s" + std::to_string(i)}});
  for (int i = 0; i < 1000; ++i) r.Note("service", "s" + std::to_string(i), {{"result", std::string(5000, 'x')}});
  auto fams = r.Families();
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].series.size(), common::metrics::Registry::kMaxSeries);
  // Not silently: what the cap turned away is counted.
  EXPECT_EQ(fams[1].name, "metric_series_dropped_total");
  EXPECT_EQ(fams[1].series[0].value, 1000 - common::metrics::Registry::kMaxSeries);
  auto notes = r.AllNotes();
  EXPECT_EQ(notes["service"].size(), common::metrics::Registry::kMaxItems);
  EXPECT_LE(notes["service"]["s0"]["result"].text.size(), 512u);
  // a label cut inside a character keeps whole characters
  r.Add("x_total", {{"k", std::string(511, 'a') + "\xc3\xa4"}});
  EXPECT_EQ(r.Families()[2].series[0].labels[0].second.size(), 511u);
}

}  // namespace
}  // namespace statustest
