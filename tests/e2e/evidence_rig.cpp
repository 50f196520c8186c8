/*
 * Runs the gateway as a process against simulated neighbours and reads back what it stored and
 * sent. The constructor starts the central system and the scale simulator, whose port Service()
 * writes into the configuration; cameras and Configure() come next, and StartGateway() needs the
 * files and environment they leave. Captures go out through the central system and are matched to
 * answers by message id, while results are read from the gateway's SQLite file by ULID. The free
 * functions parse the answer frames, database times and image names, whose nanoseconds let a test
 * pair a file with its row.
 */
#include "e2e/evidence_rig.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <thread>

#include "support/sqlite_rows.h"
#include "support/text.h"

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

coresim::Options coreOptions(const Harness& scale, std::size_t readRate) {
  coresim::Options o;
  o.storeDir = scale.Path("core-store");
  o.readBytesPerSecond = readRate;
  return o;
}

}  // namespace

// Members are built in the order the class declares them, so scale exists when core asks it for a
// store directory; core must stay declared after scale.
EvidenceRig::EvidenceRig(std::size_t coreReadRate) : core(coreOptions(scale, coreReadRate)) {
  cs.AnswerCalls(AcceptingCentralSystem);
  cs.Start();
  scalePort_ = StartScaleSim(scale, {"--kind", "rhewa", "--weight", "12.5", "--unit", "t", "--seq", "100"});
}

EvidenceRig::~EvidenceRig() {
  // The gateway ends first, while the peers it talks to are still up.
  gw.Stop(SIGINT);
  scale.Stop(SIGTERM);
  for (auto& c : cams_) c->Stop();
  core.Stop();
  cs.Stop();
}

camsim::CameraSim& EvidenceRig::AddCamera(camsim::Options o) {
  // Each simulator sits behind a unique_ptr, so references handed out earlier stay valid when the
  // vector grows.
  auto& c = cams_.emplace_back(std::make_unique<camsim::CameraSim>(std::move(o)));
  EXPECT_TRUE(c->Start());
  return *c;
}

std::string EvidenceRig::Camera(const std::string& position, const camsim::CameraSim& cam, bool plates) {
  // Six leading spaces put the entry under the cameras: key that ends Service()'s text, and the
  // closing line break lets entries be joined with +.
  std::string entry = "      - position: " + position + "\n        slot: 1\n        snapshot_url: " + cam.BaseURL() +
                      "/axis-cgi/jpg/image.cgi\n";
  if (plates) entry += "        vendor: axis\n        base_url: " + cam.BaseURL() + "\n        licenseplate_enabled: true\n";
  return entry;
}

std::string EvidenceRig::Service(const std::string& id, const std::string& cameras) const {
  return "  - identifier: " + id + "\n    protocol: tcp\n    type: rhewa\n    ip_address: 127.0.0.1\n    port: \"" +
         scalePort_ + "\"\n    cameras:\n" + cameras;
}

void EvidenceRig::Configure(const std::string& services, const std::string& extra, bool withUploads) {
  std::string global = "gateway_identifier: gw-evidence\ngateway_password: pw-evidence\ncontrol_centre_url: " +
                       cs.URL() + "\ndisable_statusnotification: true\nstorage_path: " + ImagesDir() +
                       "\ncamera_upload_interval_seconds: 1\ncamera_upload_timeout_seconds: 2\n";
  // A plain text search keeps this key from standing twice in the file; the other keys get no such
  // check.
  if (extra.find("camera_request_timeout_seconds:") == std::string::npos) global += "camera_request_timeout_seconds: 5\n";
  if (withUploads) global += "core_api_url: " + core.URL() + "\ncore_api_username: gateway\ncore_api_password: secret\n";
  gw.WriteFile("pakto-scale-config.yaml", global + extra);
  gw.WriteFile("scale-config.yaml", "services:\n" + services);
  // Spelling out the first pair gives the list its element type, which bare braces alone could
  // not.
  for (auto [k, v] : {std::pair{"QELVO_DATE_PROGRAM", "/bin/true"}, {"QELVO_CONNECT_RETRY_MS", "200"},
                      {"QELVO_WS_RETRY_MIN_MS", "100"}, {"QELVO_WS_RETRY_UNIT_MS", "5"},
                      {"QELVO_UPLOAD_RETRY_PAUSE_MS", "200"}, {"QELVO_MATCHER_PERIOD_MS", "200"},
                      {"QELVO_LPR_POLL_PAUSE_MS", "200"}}) {
    gw.SetEnv(k, v);
  }
}

bool EvidenceRig::StartGateway() {
  gw.Start({"-config-path", gw.Dir()});
  bool up = gw.WaitForOutput("connected to central system", 30s);
  EXPECT_TRUE(up) << gw.Describe();
  return up;
}

std::string EvidenceRig::Capture(const std::string& service, std::chrono::milliseconds bound) {
  return ULIDOf(CaptureAnswer(service, bound));
}

json EvidenceRig::CaptureAnswer(const std::string& service, std::chrono::milliseconds bound) {
  // A fresh id per call (ev-1, ev-2) keeps a late answer to an earlier capture from being taken
  // for this one. The counter is a plain int, so captures must come from one thread at a time.
  json frame = CallCapture(cs, "ev-" + std::to_string(++next_), service, bound);
  if (!frame.is_array()) return nullptr;
  return frame[0] == 3 ? frame[2] : frame;
}

std::vector<std::string> EvidenceRig::AnsweredULIDs() const {
  std::vector<std::string> out;
  for (const auto& f : cs.FrameTexts()) {
    // With exceptions off, unreadable text becomes a discarded value, which fails is_array()
    // below.
    auto j = json::parse(f, nullptr, false);
    if (!(j.is_array() && j.size() >= 3 && j[0] == 3)) continue;
    if (auto u = ULIDOf(j[2]); !u.empty()) out.push_back(u);
  }
  return out;
}

json EvidenceRig::Query(const std::string& sql) const {
  std::string why;
  json rows = testsupport::SqliteJSON(gw.Path("weighings.db"), sql, &why);
  // A failed query fails the test but still yields an array, so callers can loop over it or take
  // its size.
  if (rows.is_null()) {
    ADD_FAILURE() << why;
    return json::array();
  }
  return rows;
}

std::string EvidenceRig::Column(const std::string& ulid, const std::string& column) const {
  json rows = Query("SELECT " + column + " AS v FROM weighings WHERE ULID = '" + ulid + "'");
  if (rows.size() != 1 || !rows[0].contains("v") || rows[0]["v"].is_null()) return "";
  const json& v = rows[0]["v"];
  // Values that are not text come back in JSON form, so the number 12.5 gives "12.5".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool EvidenceRig::WaitImages(const std::string& ulid, std::size_t count, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (SplitImageFiles(Column(ulid, "ImageFiles")).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<coresim::UploadRecord> EvidenceRig::UploadsOf(const std::string& ulid) const {
  std::vector<coresim::UploadRecord> out;
  for (auto& up : core.Uploads())
    if (up.ulid == ulid) out.push_back(std::move(up));
  return out;
}

std::vector<std::string> EvidenceRig::ImageNames(const coresim::UploadRecord& up) {
  std::vector<std::string> out;
  for (const auto& p : up.parts)
    if (p.name == "images") out.push_back(p.filename);
  return out;
}

json CallCapture(cs::Server& cs, const std::string& id, const std::string& service, std::chrono::milliseconds bound) {
  if (!cs.Send(cs::CallFrame(id, "CaptureProcess", json{{"serviceId", service}}))) return nullptr;
  json answer;
  // The predicate stores the frame it finds, so the result of WaitFor is not needed: after a
  // timeout answer is still null.
  cs.WaitFor(
      [&] {
        for (const auto& f : cs.FrameTexts()) {
          auto j = json::parse(f, nullptr, false);
          if (!(j.is_array() && j.size() >= 3 && (j[0] == 3 || j[0] == 4) && j[1] == id)) continue;
          answer = std::move(j);
          return true;
        }
        return false;
      },
      bound);
  return answer;
}

std::string ULIDOf(const json& confirmation) {
  if (!confirmation.is_object()) return "";
  for (const auto& pv : confirmation.value("processValue", json::array()))
    for (const auto& sv : pv.value("sampledValue", json::array()))
      if (sv.value("measurand", "") == "ulid") return sv.value("value", "");
  return "";
}

long long DBTimeNanos(const std::string& text) {
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) return -1;
  // The fraction is padded or cut to nine digits: .25 becomes 250000000, and no fraction becomes
  // zero. The offset in the text is not read, so times must be in UTC.
  std::string digits = testsupport::FirstMatch(text, R"(:[0-9]{2}\.([0-9]+))");
  digits.resize(9, '0');
  return static_cast<long long>(::timegm(&tm)) * 1000000000LL + std::stoll(digits);
}

long long ImageNameNanos(const std::string& name) {
  std::string digits = testsupport::FirstMatch(name, R"(_([0-9]+)\.jpg$)");
  // Twenty digits or more give -1 rather than overflow in stoll.
  return digits.empty() || digits.size() > 19 ? -1 : std::stoll(digits);
}

std::vector<std::string> SplitImageFiles(const std::string& joined) {
  std::vector<std::string> out;
  // Without this return an empty column would count as one empty name. Otherwise "a.jpg|b.jpg" is
  // cut at 5, goes on from 6 and ends when no bar is left.
  if (joined.empty()) return out;
  for (std::size_t from = 0;;) {
    auto to = joined.find('|', from);
    out.push_back(joined.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) return out;
    from = to + 1;
  }
}

}  // namespace e2e
