// Camera evidence through the real binary: the test central system asks for weighings from a
// scale simulator whose service has cameras (camera simulators on loopback), and the answer,
// the camera row of weighings.db, the image files and the log are checked.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "camera_sim.h"
#include "cs_server/server.h"
#include "e2e/evidence_rig.h"
#include "e2e/harness.h"
#include "support/net.h"
#include "support/paths.h"
#include "support/sqlite_rows.h"
#include "support/text.h"
#include "support/wait.h"

namespace camera_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::FirstMatch;

// The rows of a query on the gateway's database, through the sqlite3 program.
json Query(const std::string& db, const std::string& sql) {
  std::string why;
  json rows = testsupport::SqliteJSON(db, sql, &why);
  if (rows.is_null()) {
    ADD_FAILURE() << why;
    return json::array();
  }
  return rows;
}

class CameraE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_.AnswerCalls(e2e::AcceptingCentralSystem);
    cs_.Start();
  }
  void TearDown() override {
    gw_.Stop(SIGINT);
    scale_.Stop(SIGTERM);
    for (auto& c : cams_) c->Stop();
    cs_.Stop();
  }

  camsim::CameraSim& Cam(camsim::Options o = {}) {
    auto& c = cams_.emplace_back(std::make_unique<camsim::CameraSim>(std::move(o)));
    EXPECT_TRUE(c->Start());
    return *c;
  }

  // One Rhewa terminal serves every service of a test.
  std::string ScalePort() {
    if (scalePort_.empty()) {
      scalePort_ = e2e::StartScaleSim(scale_, {"--kind", "rhewa", "--weight", "12.5", "--unit", "t", "--seq", "100"});
    }
    return scalePort_;
  }

  std::string Service(const std::string& id, const std::string& cameras) {
    return "  - identifier: \"" + id + "\"\n    protocol: tcp\n    type: e2e\n    ip_address: 127.0.0.1\n    port: \"" +
           ScalePort() + "\"\n" + (cameras.empty() ? "" : "    cameras:\n" + cameras);
  }

  static std::string Camera(const std::string& position, int slot, const std::string& snapshotURL,
                            const std::string& auth = "") {
    return "      - position: " + position + "\n        slot: " + std::to_string(slot) + "\n        snapshot_url: " +
           snapshotURL + "\n" + auth;
  }

  void StartGateway(const std::string& services, const std::string& extraConfig = "") {
    gw_.WriteFile("pakto-scale-config.yaml",
                  "gateway_identifier: gw-cam\ngateway_password: pw-cam\ncontrol_centre_url: " + cs_.URL() +
                      "\ngateway_model: test\nfirmware_version: 1.0.0\ndisable_statusnotification: true\n"
                      "storage_path: " + gw_.Path("images") + "\ncamera_request_timeout_seconds: " +
                      std::to_string(kRequestTimeoutSec) + "\ndebug_mode: true\n" + extraConfig);
    gw_.WriteFile("scale-config.yaml", "services:\n" + services);
    gw_.SetEnv("QELVO_DATE_PROGRAM", "/bin/true");
    gw_.SetEnv("QELVO_CONNECT_RETRY_MS", "300");
    gw_.SetEnv("QELVO_WS_RETRY_MIN_MS", "100");
    gw_.SetEnv("QELVO_WS_RETRY_UNIT_MS", "5");
    for (const auto& [k, v] : env_) gw_.SetEnv(k, v);
    gw_.Start({"-config-path", gw_.Dir()});
    ASSERT_TRUE(gw_.WaitForOutput("connected to central system", 20s)) << gw_.Describe();
  }

  // The sampled values of an accepted capture, by measurand (order kept in `order`).
  json Capture(const std::string& service, std::vector<std::string>* order = nullptr) {
    std::string id = "cam-" + std::to_string(++next_);
    const json j = e2e::CallCapture(cs_, id, service);
    if (!j.is_array()) {
      ADD_FAILURE() << "no answer to " << id << "\n" << gw_.Describe();
      return nullptr;
    }
    EXPECT_EQ(j[0], 3) << j;
    json values = json::object();
    if (j[0] != 3) return values;
    EXPECT_EQ(j[2].value("status", ""), "Accepted") << j;
    auto pv = j[2].value("processValue", json::array());
    if (pv.size() != 1) return values;
    for (const auto& sv : pv[0].value("sampledValue", json::array())) {
      values[sv.value("measurand", "")] = sv.value("value", "");
      if (order) order->push_back(sv.value("measurand", ""));
    }
    return values;
  }

  // Whether the row's camera phase ended within the bound.
  bool WaitPhaseEnded(const std::string& ulid, std::chrono::milliseconds bound) {
    return testsupport::WaitUntil(
        [&] {
          return !Query(gw_.Path("weighings.db"),
                        "SELECT ULID FROM weighings WHERE ULID = '" + ulid + "' AND CameraPhaseEndedAt IS NOT NULL")
                      .empty();
        },
        bound, 50ms);
  }

  // The row's ImageFiles once every camera has answered (empty after the time-out): images
  // are added one by one as they land.
  std::string WaitImages(const std::string& ulid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      json rows = Query(gw_.Path("weighings.db"), "SELECT ImageFiles FROM weighings WHERE ULID = '" + ulid +
                                                      "' AND CameraPhaseEndedAt IS NOT NULL");
      if (rows.size() == 1 && !rows[0].value("ImageFiles", "").empty()) return rows[0].value("ImageFiles", "");
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  static constexpr int kRequestTimeoutSec = 3;
  std::map<std::string, std::string> env_;
  cs::Server cs_;
  e2e::Harness gw_;
  e2e::Harness scale_;
  std::string scalePort_;
  std::vector<std::unique_ptr<camsim::CameraSim>> cams_;
  int next_ = 0;
};

TEST_F(CameraE2E, SnapshotsOfAWeighing) {
  camsim::Options digest;
  digest.auth = camsim::Auth::Digest;
  digest.username = "operator";
  digest.password = "dig-pw";
  digest.jpeg = "digest camera image";
  auto& d = Cam(digest);
  camsim::Options basic;
  basic.auth = camsim::Auth::Basic;
  basic.username = "viewer";
  basic.password = "basic-pw";
  auto& b = Cam(basic);
  camsim::Options missing;
  missing.snapshotStatus = 404;
  auto& m = Cam(missing);
  testsupport::Listener silent;  // accepts and never answers
  const std::string path = "/axis-cgi/jpg/image.cgi";
  std::string cameras =
      Camera("Nord", 1, d.BaseURL() + path,
             "        auth:\n          username: operator\n          password: dig-pw\n          digest_auth: true\n") +
      Camera("SÜD", 2, b.BaseURL() + path, "        auth:\n          username: viewer\n          password: basic-pw\n") +
      Camera("Gate", 3, m.BaseURL() + path) + Camera("Mute", 4, "http://127.0.0.1:" + silent.Port() + path);
  StartGateway(Service("scale-cam", cameras) + Service("scale-plain", ""));
  ASSERT_FALSE(HasFailure());

  std::vector<std::string> order;
  json v = Capture("scale-cam", &order);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(order, (std::vector<std::string>{"weight", "seqNumber", "ulid"}));
  const std::string ulid = v.value("ulid", "");
  ASSERT_EQ(ulid.size(), 26u) << v;

  // The camera that never answers can only be ended by the request time-out; the phase ends
  // with both good images on the row.
  ASSERT_TRUE(WaitPhaseEnded(ulid, 60s)) << gw_.Describe();
  json rows = Query(gw_.Path("weighings.db"),
                    "SELECT ServiceType, ServiceID, SeqNumber, Weight, Datetime, LPRWindowStart, LPRWindowEnd, "
                    "LPRFinalizationDeadline, ImageFiles FROM weighings WHERE ULID = '" + ulid + "'");
  ASSERT_EQ(rows.size(), 1u);
  const json& r = rows[0];
  const std::string images = r.value("ImageFiles", "");
  EXPECT_EQ(r.value("ServiceType", ""), "rhewa");
  EXPECT_EQ(r.value("ServiceID", ""), "scale-cam");
  EXPECT_EQ(r.value("SeqNumber", ""), v.value("seqNumber", "?"));
  EXPECT_DOUBLE_EQ(r.value("Weight", 0.0), 12500.0);
  // Window times to the nanosecond: the same fraction as the weighing's time.
  const std::string dt = r.value("Datetime", "");
  const std::string frac = FirstMatch(dt, R"(:[0-9]{2}(\.[0-9]+)?\+00:00$)");
  auto shifted = [&](const char* col) { return FirstMatch(r.value(col, ""), R"(:[0-9]{2}(\.[0-9]+)?\+00:00$)"); };
  EXPECT_EQ(shifted("LPRWindowStart"), frac) << r;
  EXPECT_EQ(shifted("LPRWindowEnd"), frac) << r;
  EXPECT_EQ(shifted("LPRFinalizationDeadline"), frac) << r;

  // The names carry the weighing's time in nanoseconds; the 404 camera has none.
  std::set<std::string> names;
  for (size_t from = 0; from <= images.size();) {
    size_t to = images.find('|', from);
    if (to == std::string::npos) to = images.size();
    names.insert(images.substr(from, to - from));
    from = to + 1;
  }
  ASSERT_EQ(names.size(), 2u) << images;
  std::string nanos;
  for (const auto& n : names) {
    std::string ns = FirstMatch(n, R"(_slot[0-9]+_([0-9]+)\.jpg$)");
    if (nanos.empty()) nanos = ns;
    EXPECT_EQ(ns, nanos) << images;
    struct stat st {};
    ASSERT_EQ(::stat(gw_.Path("images/" + n).c_str(), &st), 0) << n;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << n;
  }
  EXPECT_TRUE(names.count("scale-cam_nord_slot1_" + nanos + ".jpg")) << images;
  EXPECT_TRUE(names.count("scale-cam_süd_slot2_" + nanos + ".jpg")) << images;
  EXPECT_EQ(gw_.ReadFile("images/scale-cam_nord_slot1_" + nanos + ".jpg"), "digest camera image");
  // The file name's nanoseconds are the row's time.
  std::tm tm{};
  ASSERT_NE(::strptime(dt.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << dt;
  std::string digits = frac.empty() ? "" : frac.substr(1);
  digits.resize(9, '0');
  EXPECT_EQ(nanos, std::to_string(static_cast<long long>(::timegm(&tm))) + digits) << dt;

  // One warning names both failures.
  const std::string warning = FirstMatch(gw_.Output(), "(capturing camera artifacts failed: [^\n]*)");
  EXPECT_NE(warning.find("camera Gate slot 3: unexpected status 404"), std::string::npos) << gw_.Describe();
  EXPECT_NE(warning.find("camera Mute slot 4: "), std::string::npos) << gw_.Describe();
  // The Digest camera was asked with a challenge answer.
  bool answered401 = false;
  for (const auto& req : d.Requests()) answered401 |= req.authorization.rfind("Digest ", 0) == 0 && req.status == 200;
  EXPECT_TRUE(answered401);
  EXPECT_EQ(gw_.Output().find("dig-pw"), std::string::npos);
  EXPECT_EQ(gw_.Output().find("basic-pw"), std::string::npos);

  // A service without cameras: no ulid, no row, no file.
  order.clear();
  json plain = Capture("scale-plain", &order);
  EXPECT_EQ(order, (std::vector<std::string>{"weight", "seqNumber"}));
  EXPECT_TRUE(Query(gw_.Path("weighings.db"), "SELECT id FROM weighings WHERE ServiceID = 'scale-plain'").empty());
  size_t files = 0;
  for (auto& e : fs::directory_iterator(gw_.Path("images"))) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(CameraE2E, HostileServiceIdentifiersStayInStoragePath) {
  auto& c = Cam();
  const std::string snap = c.BaseURL() + "/axis-cgi/jpg/image.cgi";
  StartGateway(Service("../x", Camera("Up", 1, snap)) + Service("a|b", Camera("../../Up", 2, snap)));
  ASSERT_FALSE(HasFailure());
  for (std::string id : {"../x", "a|b"}) {
    json v = Capture(id);
    ASSERT_TRUE(v.is_object());
    ASSERT_EQ(v.value("ulid", "").size(), 26u) << v;
    std::string images = WaitImages(v.value("ulid", ""), 10s);
    EXPECT_FALSE(images.empty()) << id << "\n" << gw_.Describe();
    EXPECT_EQ(images.find('|'), std::string::npos) << images;
    EXPECT_EQ(images.find('/'), std::string::npos) << images;
  }
  // Everything the gateway wrote outside its own files is directly inside images/.
  // The gateway keeps running: a database journal may vanish during the walk, which then
  // starts again.
  const std::set<std::string> own = {"pakto-scale-config.yaml", "scale-config.yaml", "weighings.db", "log", "images"};
  std::vector<fs::path> found;
  std::error_code ec;
  for (int attempt = 0; attempt < 5; ++attempt) {
    found.clear();
    ec.clear();
    for (fs::recursive_directory_iterator it(gw_.Dir(), ec), end; !ec && it != end; it.increment(ec)) {
      found.push_back(fs::relative(it->path(), gw_.Dir()));
    }
    if (!ec) break;
  }
  ASSERT_FALSE(ec) << ec.message();
  for (const auto& rel : found) {
    std::string top = rel.begin()->string();
    if (top == "log" || top.rfind("weighings.db", 0) == 0) continue;
    EXPECT_TRUE(own.count(top)) << rel;
    if (top == "images" && rel != "images") {
      EXPECT_EQ(rel.parent_path(), "images") << rel;
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(gw_.Dir()).parent_path() / "x_up_slot1"));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(gw_.Path("images"))) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

// Seconds since the epoch of a database time text ("2026-12-16 00:45:01.25+00:00"), with
// its fraction as nanoseconds.
std::pair<long long, long long> DBTime(const std::string& text) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return {0, 0};
  std::string digits = FirstMatch(text, R"(:[0-9]{2}\.([0-9]+))");
  digits.resize(9, '0');
  return {static_cast<long long>(::timegm(&tm)), std::stoll(digits)};
}

camsim::PlateEvent Plate(std::string text, std::chrono::milliseconds offset) {
  camsim::PlateEvent e;
  e.plate = std::move(text);
  e.offset = offset;
  return e;
}

std::string Sha256Hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  char b[3];
  for (unsigned char c : d) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Two weighings in a row at two services, each with one plate camera that zooms for plate
// reading: the readings of each window are stored under their keys, and the zoom of one
// camera is set, settled and restored before the other's is touched.
TEST_F(CameraE2E, PlatePollingWithZoom) {
  const std::vector<camsim::PlateEvent> events = {
      Plate("B AB 123", -2000ms), Plate("HH XY 99", -20000ms), Plate("M CD 42", 300ms)};
  camsim::PlateEvent badTS;
  badTS.rawTS = "17x";
  badTS.plate = "K LM 7";
  camsim::Options o;
  o.events = events;
  o.events.push_back(badTS);
  o.zoomMoveTime = 250ms;
  auto& a = Cam(o);
  auto& b = Cam(o);
  auto cam = [](const camsim::CameraSim& c, const std::string& position) {
    return "      - position: " + position + "\n        slot: 1\n        vendor: axis\n        base_url: " + c.BaseURL() +
           "\n        licenseplate_enabled: true\n        optics:\n          magnificationLevel: 3\n";
  };
  env_ = {{"QELVO_LPR_POLL_PAUSE_MS", "200"},
          {"QELVO_OPTICS_SETTLE_POLL_MS", "100"},
          {"QELVO_OPTICS_SETTLE_MIN_MS", "300"},
          {"QELVO_OPTICS_SETTLE_TOTAL_MS", "400"}};
  StartGateway(Service("lane-a", cam(a, "A")) + Service("lane-b", cam(b, "B")),
               "camera_lpr_window_before_seconds: 5\ncamera_lpr_window_after_seconds: 2\n");
  ASSERT_FALSE(HasFailure());
  // The start-up refresh cached both cameras' normal zoom.
  ASSERT_TRUE(gw_.WaitForOutput("camera optics cache refresh completed", 10s)) << gw_.Describe();

  json va = Capture("lane-a");
  json vb = Capture("lane-b");
  ASSERT_TRUE(va.is_object() && vb.is_object());

  // Each sequence ends after its polling deadline plus the restore; lane-b waits for lane-a's
  // optics lock first.
  const std::string db = gw_.Path("weighings.db");
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && (a.ZoomChanges().size() < 2 || b.ZoomChanges().size() < 2)) {
    std::this_thread::sleep_for(50ms);
  }
  auto za = a.ZoomChanges(), zb = b.ZoomChanges();
  ASSERT_EQ(za.size(), 2u) << gw_.Describe();
  ASSERT_EQ(zb.size(), 2u) << gw_.Describe();
  EXPECT_EQ(za[0].magnification, 3);
  EXPECT_EQ(za[1].magnification, 1);  // the cached normal zoom
  EXPECT_EQ(zb[0].magnification, 3);
  EXPECT_EQ(zb[1].magnification, 1);
  EXPECT_TRUE(za[1].at <= zb[0].at || zb[1].at <= za[0].at) << "both cameras were zoomed at once";

  for (const auto& [service, sim, zoom] : {std::tuple{"lane-a", &a, za}, std::tuple{"lane-b", &b, zb}}) {
    SCOPED_TRACE(service);
    json rows = Query(db, std::string("SELECT Datetime FROM weighings WHERE ServiceID = '") + service + "'");
    ASSERT_EQ(rows.size(), 1u);
    auto [sec, ns] = DBTime(rows[0].value("Datetime", ""));
    auto base = camsim::Clock::time_point(std::chrono::duration_cast<camsim::Clock::duration>(
        std::chrono::seconds(sec) + std::chrono::nanoseconds(ns)));
    // Restored no earlier than the polling deadline (base time + window after).
    EXPECT_GE(zoom[1].at, base + 2s);
    // The zoom was read while it moved, before polling went on at the new zoom.
    size_t reads = 0;
    for (const auto& r : sim->Requests()) {
      reads += r.path == "/axis-cgi/opticscontrol.cgi" && r.body.find("getOptics") != std::string::npos &&
               r.at > zoom[0].at && r.at < zoom[1].at;
    }
    EXPECT_GE(reads, 1u);

    json ev = Query(db, std::string("SELECT EventKey, CameraKey, EventTimestamp, LicensePlate, NormalizedLicensePlate "
                                    "FROM lpr_events WHERE ServiceID = '") + service + "' ORDER BY LicensePlate");
    ASSERT_EQ(ev.size(), 2u) << ev.dump(1);
    EXPECT_EQ(ev[0].value("LicensePlate", ""), "B AB 123");
    EXPECT_EQ(ev[1].value("LicensePlate", ""), "M CD 42");
    for (const auto& e : ev) {
      auto [esec, ens] = DBTime(e.value("EventTimestamp", ""));
      std::string ts = std::to_string(esec * 1000000 + ens / 1000);
      std::string url = sim->BaseURL() + "/local/fflprapp/events.cgi";
      std::string key = Sha256Hex(std::string(service) + '\0' + url + '\0' + ts + '\0' +
                                  e.value("NormalizedLicensePlate", ""));
      EXPECT_EQ(e.value("EventKey", ""), key) << e;
    }
  }
}

}  // namespace
}  // namespace camera_e2e
