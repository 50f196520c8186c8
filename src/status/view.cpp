#include "status/view.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cameras/camera.h"
#include "common/http_client.h"
#include "common/utf8.h"
#include "configs/service_config.h"
#include "upload/image_names.h"

namespace status {

namespace fs = std::filesystem;

// The view's own read-only connection: the captures' connection and its lock are never
// touched, and nothing here can write.
struct View::Db {
  sqlite3* h = nullptr;
  ~Db() { close(); }
  void close() {
    if (h) sqlite3_close(h);
    h = nullptr;
  }
};

namespace {

// One prepared statement, finalised on every path.
class Query {
 public:
  Query(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) == SQLITE_OK; }
  ~Query() { sqlite3_finalize(st_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool ok() const { return ok_; }
  void bind(int i, const std::string& v) { sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
  // true: a row; false: done or failed (failed() tells).
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) failed_ = true;
    return rc == SQLITE_ROW;
  }
  bool failed() const { return !ok_ || failed_; }
  std::int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  double dbl(int c) const { return sqlite3_column_double(st_, c); }
  std::string text(int c) const {
    auto* p = sqlite3_column_text(st_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
             : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool ok_ = false;
  bool failed_ = false;
};

// Upload state of a job from its sent time, failure count and the uploader's limit of 3.
constexpr const char* kStateSQL =
    "CASE WHEN {0}SentAt IS NOT NULL THEN 'sent' WHEN IFNULL({1}SendAttempts, 0) >= 3 THEN 'abandoned' "
    "WHEN IFNULL({1}SendAttempts, 0) > 0 THEN 'failed' ELSE 'pending' END";

std::vector<std::string> splitImages(const std::string& joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto end = joined.find('|', start);
    if (end == std::string::npos) end = joined.size();
    auto name = joined.substr(start, end - start);
    // Only names capture writes reach the page, and through it /images/.
    if (upload::IsImageName(name)) out.push_back(std::move(name));
    start = end + 1;
  }
  return out;
}

void count(StateCounts& c, const std::string& state, std::int64_t n) {
  if (state == "sent") c.sent = n;
  if (state == "pending") c.pending = n;
  if (state == "failed") c.failed = n;
  if (state == "abandoned") c.abandoned = n;
}

std::int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::string kindOf(const configs::ServiceRecord& r) {
  return std::visit([](const auto& s) { return s.Type; }, r);
}
std::string addressOf(const configs::ServiceRecord& r) {
  return std::visit([](const auto& s) { return s.IpAddress + ":" + s.Port; }, r);
}

}  // namespace

Health CheckHealth(const Snapshot& s) {
  if (!s.linkUp) return {false, "central system link is down"};
  auto last = std::max(s.lastBootAnswer, s.lastHeartbeatAnswer);
  if (last == common::SysTime{}) return {false, "central system has not answered yet"};
  auto age = s.taken - last;
  auto limit = 4 * s.heartbeatInterval;
  if (age > limit) {
    return {false, fmt::format("no answer from the central system for {} (limit {})",
                               common::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(age)),
                               common::FormatDuration(limit))};
  }
  return {true, fmt::format("ok: central system answered {} ago",
                            common::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(age)))};
}

View::View(ViewOptions opts, common::metrics::Registry& registry)
    : opts_(std::move(opts)), registry_(registry), db_(std::make_unique<Db>()),
      started_(std::chrono::steady_clock::now()) {}

View::~View() = default;

bool View::readDatabase(Snapshot& s) {
  std::error_code ec;
  auto size = fs::file_size(opts_.dbPath, ec);
  s.dbBytes = ec ? 0 : static_cast<std::int64_t>(size);
  if (!db_->h) {
    if (ec) return true;  // no weighing yet
    if (sqlite3_open_v2(opts_.dbPath.c_str(), &db_->h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      s.dbError = std::string("database: ") + (db_->h ? sqlite3_errmsg(db_->h) : "cannot open");
      db_->close();
      return false;
    }
    sqlite3_busy_timeout(db_->h, static_cast<int>(opts_.busyTimeout.count()));
  }
  sqlite3* h = db_->h;
  // All reads in one transaction: the counts and the list agree with each other.
  sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
  bool failed = false;
  {
    // Before the first weighing there is no table yet: nothing to show, nothing wrong.
    Query q(h, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'weighings'");
    const bool present = q.step();
    if (q.failed() || !present) {
      sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
      if (q.failed()) s.dbError = std::string("database: ") + sqlite3_errmsg(h);
      return !q.failed();
    }
  }
  {
    Query q(h, fmt::format("SELECT id, Datetime, IFNULL(ServiceID,''), IFNULL(ServiceType,''), Weight, "
                           "IFNULL(SeqNumber,''), ULID, IFNULL(LicensePlate,''), IFNULL(ImageFiles,''), "
                           "IFNULL(UploadID,''), IFNULL(ImageSendError,''), IFNULL(ImageSendAttempts,0), {}, "
                           "IFNULL(LicensePlateSendError,''), IFNULL(LicensePlateSendAttempts,0), {} "
                           "FROM weighings ORDER BY id DESC LIMIT {}",
                           fmt::format(kStateSQL, "Images", "Image"), fmt::format(kStateSQL, "LicensePlate", "LicensePlate"),
                           opts_.lastWeighings)
                   .c_str());
    while (q.step()) {
      Weighing w;
      w.id = q.i64(0);
      w.at = q.text(1);
      w.service = q.text(2);
      w.serviceType = q.text(3);
      w.weight = q.dbl(4);
      w.seq = q.text(5);
      w.ulid = q.text(6);
      w.plate = q.text(7);
      w.images = splitImages(q.text(8));
      w.uploadId = q.text(9);
      w.uploadError = q.text(10);
      w.uploadAttempts = q.i64(11);
      if (!q.text(8).empty()) w.upload = q.text(12);
      w.plateError = q.text(13);
      w.plateAttempts = q.i64(14);
      if (!w.plate.empty() && !w.uploadId.empty()) w.plateUpload = q.text(15);
      s.weighings.push_back(std::move(w));
    }
    failed |= q.failed();
  }
  auto states = [&](StateCounts& c, const char* sent, const char* attempts, const char* where) {
    Query q(h, fmt::format("SELECT {}, COUNT(*) FROM weighings WHERE {} GROUP BY 1",
                           fmt::format(kStateSQL, sent, attempts), where)
                   .c_str());
    while (q.step()) count(c, q.text(0), q.i64(1));
    failed |= q.failed();
  };
  states(s.uploads, "Images", "Image", "IFNULL(ImageFiles,'') != ''");
  states(s.plates, "LicensePlate", "LicensePlate", "IFNULL(LicensePlate,'') != '' AND IFNULL(UploadID,'') != ''");
  {
    Query q(h,
            "SELECT (SELECT COUNT(*) FROM weighings), (SELECT MAX(ImagesSentAt) FROM weighings), "
            "(SELECT MAX(LicensePlateSentAt) FROM weighings), "
            "(SELECT ImageSendError FROM weighings WHERE IFNULL(ImageSendError,'') != '' ORDER BY id DESC LIMIT 1)");
    if (q.step()) {
      s.weighingRows = q.i64(0);
      s.lastUploadAt = q.text(1);
      s.lastPlateSentAt = q.text(2);
      s.lastUploadError = q.text(3);
    }
    failed |= q.failed();
  }
  {
    // Missing until the first plate reading is stored: not an error.
    Query q(h, "SELECT COUNT(*) FROM lpr_events");
    if (q.ok() && q.step()) s.lprEventRows = q.i64(0);
  }
  for (auto& cam : s.cameras) {
    const std::string& part = cam.imagePart;
    {
      Query q(h, "SELECT Datetime, ImageFiles FROM weighings WHERE ServiceID = ? AND instr(ImageFiles, ?) > 0 "
                 "ORDER BY id DESC LIMIT 1");
      q.bind(1, cam.service);
      q.bind(2, part);
      if (q.step()) {
        cam.lastImageAt = q.text(0);
        for (const auto& n : splitImages(q.text(1)))
          if (n.find(part) != std::string::npos) cam.lastImage = n;
      }
    }
    {
      // Camera weighings carry a plate window; unset times are stored as year 1, which sorts below '1'.
      Query q(h, "SELECT Datetime, ULID, IFNULL(ImageFiles,'') FROM weighings WHERE ServiceID = ? AND "
                 "LPRFinalizationDeadline > '1' ORDER BY id DESC LIMIT 1");
      q.bind(1, cam.service);
      if (q.step()) {
        cam.lastWeighingAt = q.text(0);
        cam.lastWeighingUlid = q.text(1);
        cam.missingInLast = q.text(2).find(part) == std::string::npos;
      }
    }
    {
      Query q(h, "SELECT LicensePlate, EventTimestamp FROM lpr_events WHERE ServiceID = ? AND CameraKey = ? "
                 "ORDER BY EventTimestamp DESC LIMIT 1");
      if (q.ok()) {
        q.bind(1, cam.service);
        q.bind(2, cam.label);
        if (q.step()) {
          cam.lastPlate = q.text(0);
          cam.lastPlateAt = q.text(1);
        }
      }
    }
  }
  sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  if (failed) {
    s.dbError = std::string("database: ") + sqlite3_errmsg(h);
    db_->close();
  }
  return !failed;
}

void View::readDirectory(Snapshot& s) const {
  s.imageLimitBytes = opts_.storageMaxMB * 1024 * 1024;
  s.imageBytes = s.imageFiles = 0;
  if (opts_.storagePath.empty()) return;
  std::error_code ec;
  for (fs::directory_iterator it(opts_.storagePath, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto n = it->file_size(e2);
    if (e2) continue;
    s.imageBytes += static_cast<std::int64_t>(n);
    ++s.imageFiles;
  }
}

void View::SetLinkProbe(std::function<bool()> probe) {
  std::lock_guard lk(mu_);
  linkProbe_ = std::move(probe);
}

Snapshot View::Take() {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!cached_ || now - cachedAt_ >= opts_.cacheFor) {
    Snapshot s;
    for (const auto& m : configs::ServiceConfigInstance().Services) {
      auto r = configs::DecodeService(m);
      if (!r) continue;
      Service svc{configs::IdentifierOf(*r), kindOf(*r), addressOf(*r), {}};
      for (const auto& c : configs::CamerasOf(*r)) {
        Camera cam;
        cam.service = svc.id;
        cam.label = cameras::cameraLabel(c);
        cam.imagePart = "_" + upload::SafeNamePart(common::utf8::ToLower(c.Position)) + "_slot" +
                        std::to_string(static_cast<int>(c.Slot)) + "_";
        cam.vendor = c.Vendor;
        // Without user information or query: either may carry a credential.
        cam.url = common::http::RedactURL(!c.SnapshotURL.empty() ? c.SnapshotURL : c.BaseURL);
        cam.url = cam.url.substr(0, cam.url.find('?'));
        cam.zoom = c.Optics.MagnificationLevel != 0 ? c.Optics.MagnificationLevel : c.Optics.MagnificationLevelLegacy;
        cam.plates = c.LicenseOn;
        s.cameras.push_back(std::move(cam));
      }
      s.services.push_back(std::move(svc));
    }
    if (!readDatabase(s) && cached_) {
      // A busy or broken read shows the last good one, marked as such.
      Snapshot last = *cached_;
      last.dbError = s.dbError + " (showing the last read)";
      last.dbBytes = s.dbBytes;
      s = std::move(last);
    }
    readDirectory(s);
    cached_ = std::move(s);
    cachedAt_ = now;
  }
  Snapshot s = *cached_;
  s.taken = common::Now();
  s.residentBytes = residentBytes();
  s.uptimeSeconds = std::chrono::duration<double>(now - started_).count();
  s.families = registry_.Families();
  s.notes = registry_.AllNotes();
  for (auto& svc : s.services)
    if (auto g = s.notes.find("service"); g != s.notes.end())
      if (auto it = g->second.find(svc.id); it != g->second.end()) svc.notes = it->second;
  for (auto& cam : s.cameras)
    if (auto g = s.notes.find("camera"); g != s.notes.end())
      if (auto it = g->second.find(cam.service + "/" + cam.label); it != g->second.end()) cam.notes = it->second;
  s.linkUp = registry_.Value("link_up") > 0 && (!linkProbe_ || linkProbe_());
  s.linkSince = registry_.Changed("link_up");
  s.reconnects = registry_.Value("reconnects_total");
  auto at = [&](const char* call) {
    double v = registry_.Value("central_answer_timestamp_seconds", {{"call", call}});
    return v > 0 ? common::SysTime(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(v)))
                 : common::SysTime{};
  };
  s.lastBootAnswer = at("BootNotification");
  s.lastHeartbeatAnswer = at("Heartbeat");
  double hb = registry_.Value("heartbeat_interval_seconds");
  s.heartbeatInterval = hb > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(hb))
                               : std::chrono::nanoseconds(opts_.heartbeatIntervalDefault);
  return s;
}

}  // namespace status
