/*
 * Gathers the data of the status view into one Snapshot. Take builds it in two layers under one
 * mutex: a cached part with services, cameras, database rows and directory totals, rebuilt once it
 * is older than cacheFor, and a live part with registry values, link state and process figures,
 * laid over a copy on every call. In a rebuild the configuration comes first, since readDatabase
 * asks about the cameras it lists. CheckHealth then judges a finished snapshot and reads nothing
 * else.
 */
#include "status/view.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cameras/camera.h"
#include "common/http_client.h"
#include "common/utf8.h"
#include "configs/service_config.h"
#include "scales/registry.h"
#include "store/status_reader.h"
#include "upload/image_names.h"

namespace status {

namespace fs = std::filesystem;

// The view's own read-only reader: the captures' connection and its lock are never
// touched, and nothing here can write.
struct View::Db {
  std::unique_ptr<store::StatusReader> reader;
};

namespace {

// The last name needs no bar after it: "a|b" gives end 1, then start 2 and end 3, and start 4 ends
// the loop.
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

// Upload state of a job from its sent time and counted failures (the uploader gives up at 3).
std::string stateOf(const std::string& sentAt, std::int64_t attempts) {
  // A sent time wins over any failures counted before it; without one, 0 attempts is pending, 1 or
  // 2 failed, 3 and more abandoned.
  if (!sentAt.empty()) return "sent";
  return attempts >= 3 ? "abandoned" : attempts > 0 ? "failed" : "pending";
}

std::int64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// When the process started, from the kernel (boot time plus the process's start in clock
// ticks); now when that cannot be read.
common::SysTime processStart() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // The command name in parentheses may itself hold blanks and parentheses, so fields are counted
  // from the last closing one.
  auto close = line.rfind(')');
  std::ifstream sys("/proc/stat");
  std::string key;
  long long btime = -1;
  while (sys >> key)
    if (key == "btime" && (sys >> btime)) break;
  if (close == std::string::npos || btime < 0) return common::Now();
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Field 22 of the line is the start time; the rest starts at field 3.
  for (int i = 3; i < 22 && (rest >> field); ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return common::Now();
  // With a btime of 1000 and 250 ticks at 100 a second, the start is 1002.5 seconds after the
  // epoch.
  const double seconds = static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return common::SysTime(std::chrono::duration_cast<common::SysTime::duration>(std::chrono::duration<double>(seconds)));
}

// The kind as the drivers name it (the same text -check and the database show); `type` is
// free text that most lists leave empty.
std::string kindOf(const configs::ServiceRecord& r) {
  auto driver = scales::DriverFor(r);
  return driver ? std::string((*driver)->Kind()) : "unknown";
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
  // An interval of 5 s gives a limit of 20 s: an answer exactly 20 s old still passes, one 21 s
  // old fails.
  auto limit = 4 * s.heartbeatInterval;
  if (age > limit) {
    return {false, fmt::format("no answer from the central system for {} (limit {})",
                               common::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(age)),
                               common::FormatDuration(limit))};
  }
  return {true, fmt::format("ok: central system answered {} ago",
                            common::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(age)))};
}

// Uptime is counted from here on the steady clock, so setting the system clock does not change it;
// the start time comes from the kernel and may be earlier.
View::View(ViewOptions opts, common::metrics::Registry& registry)
    : opts_(std::move(opts)), registry_(registry), db_(std::make_unique<Db>()),
      started_(std::chrono::steady_clock::now()), startedAt_(processStart()) {}

// Defined here, where Db is a complete type; the unique_ptr in the header could not delete it.
View::~View() = default;

// Needs s.cameras filled, and opens the reader on the first call that finds the file. Until then a
// missing file is no error: the result is true, with dbError and the rows empty. Once a reader is
// open, a failing file_size only sets dbBytes to 0.
bool View::readDatabase(Snapshot& s) {
  std::error_code ec;
  auto size = fs::file_size(opts_.dbPath, ec);
  s.dbBytes = ec ? 0 : static_cast<std::int64_t>(size);
  if (!db_->reader) {
    if (ec) return true;  // no weighing yet
    auto r = store::StatusReader::Open(opts_.dbPath, opts_.busyTimeout);
    if (!r) {
      s.dbError = r.error().Text();
      return false;
    }
    db_->reader = std::move(*r);
  }
  std::vector<store::StatusCameraQuery> queries;
  for (const auto& cam : s.cameras) queries.push_back({cam.service, cam.label});
  auto read = db_->reader->Read(opts_.lastWeighings, queries);
  if (!read) {
    s.dbError = read.error().Text();
    db_->reader.reset();  // opened afresh next time
    return false;
  }
  s.readHeld = read->held;
  // Strings are moved out of the rows, so later tests use v.plate and v.uploadId, not the emptied
  // fields of w; imageFiles stays in place because it is read again for the upload state.
  for (auto& w : read->last) {
    Weighing v;
    v.id = w.id;
    v.at = std::move(w.at);
    v.service = std::move(w.service);
    v.serviceType = std::move(w.serviceType);
    v.weight = w.weight;
    v.seq = std::move(w.seq);
    v.ulid = std::move(w.ulid);
    v.plate = std::move(w.plate);
    v.images = splitImages(w.imageFiles);
    v.uploadId = std::move(w.uploadId);
    // Stored errors may quote a URL; the page shows it without what could be a credential.
    v.uploadError = common::http::RedactURLsIn(w.uploadError);
    v.uploadAttempts = w.uploadAttempts;
    if (!w.imageFiles.empty()) v.upload = stateOf(w.imagesSentAt, w.uploadAttempts);
    v.plateError = common::http::RedactURLsIn(w.plateError);
    v.plateAttempts = w.plateAttempts;
    if (!v.plate.empty() && !v.uploadId.empty()) v.plateUpload = stateOf(w.plateSentAt, w.plateAttempts);
    s.weighings.push_back(std::move(v));
  }
  auto counts = [](const store::JobCounts& c) { return StateCounts{c.pending, c.sent, c.failed, c.abandoned}; };
  s.uploads = counts(read->images);
  s.plates = counts(read->plates);
  s.weighingRows = read->rows;
  s.lprEventRows = read->lprEventRows;
  s.lastUploadAt = read->lastImagesSentAt;
  s.lastPlateSentAt = read->lastPlateSentAt;
  s.lastUploadError = common::http::RedactURLsIn(read->lastImageError);
  // Answers are paired with cameras by index, in the order the queries were built above.
  for (std::size_t i = 0; i < s.cameras.size() && i < read->cameras.size(); ++i) {
    auto& cam = s.cameras[i];
    const auto& c = read->cameras[i];
    // The newest image of this camera among the rows just read; capture's own note covers older ones.
    for (const auto& w : s.weighings) {
      // The first weighing with a match settles the camera, so the rows must come newest first;
      // within that weighing the last matching name wins.
      if (w.service != cam.service || !cam.lastImage.empty()) continue;
      for (const auto& n : w.images)
        if (n.find(cam.imagePart) != std::string::npos) cam.lastImage = n, cam.lastImageAt = w.at;
    }
    cam.lastWeighingAt = c.lastWeighingAt;
    cam.lastWeighingUlid = c.lastWeighingUlid;
    cam.missingInLast = !c.lastWeighingUlid.empty() && c.lastWeighingImages.find(cam.imagePart) == std::string::npos;
    cam.lastPlate = c.lastPlate;
    cam.lastPlateAt = c.lastPlateAt;
  }
  return true;
}

void View::readDirectory(Snapshot& s) const {
  s.imageLimitBytes = opts_.storageMaxMB * 1024 * 1024;
  // After a failed read s is a copy of the earlier snapshot with its totals in it; without this
  // reset the files would be added to them.
  s.imageBytes = s.imageFiles = 0;
  if (opts_.storagePath.empty()) return;
  std::error_code ec;
  // The error_code forms keep a missing or failing directory from throwing; the loop then ends and
  // the sums so far stand.
  for (fs::directory_iterator it(opts_.storagePath, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    auto n = it->file_size(e2);
    if (e2) continue;
    s.imageBytes += static_cast<std::int64_t>(n);
    ++s.imageFiles;
  }
}

// Take calls the probe with mu_ held, so it must not call back into this View, and a slow one
// holds up other callers.
void View::SetLinkProbe(std::function<bool()> probe) {
  std::lock_guard lk(mu_);
  linkProbe_ = std::move(probe);
}

Snapshot View::Take() {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  // cachedAt_ moves on after a failed read too, so a broken database is tried at most once per
  // cacheFor.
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
        // The closing underscore keeps slot 1 apart from slot 12: "_slot1_" is not found in
        // "_slot12_".
        cam.imagePart = fmt::format("_{}_slot{}_", upload::SafeNamePart(common::utf8::ToLower(c.Position)),
                                    static_cast<int>(c.Slot));
        cam.vendor = c.Vendor;
        cam.url = common::http::RedactURL(!c.SnapshotURL.empty() ? c.SnapshotURL : c.BaseURL);
        cam.zoom = c.Optics.MagnificationLevel != 0 ? c.Optics.MagnificationLevel : c.Optics.MagnificationLevelLegacy;
        cam.plates = c.LicenseOn;
        s.cameras.push_back(std::move(cam));
      }
      s.services.push_back(std::move(svc));
    }
    const bool read = readDatabase(s);
    readLongest_ = std::max(readLongest_, s.readHeld);
    if (!read && cached_) {
      // A busy or broken read shows the last good one, marked as such.
      Snapshot last = *cached_;
      // Built from the error of this attempt, so the suffix does not pile up over repeated
      // failures.
      last.dbError = s.dbError + " (showing the last read)";
      last.dbBytes = s.dbBytes;
      s = std::move(last);
    }
    readDirectory(s);
    cached_ = std::move(s);
    cachedAt_ = now;
  }
  // Work goes on in a copy, so the live values and notes set below do not enter the cache; cached_
  // is set by now, either earlier or just above.
  Snapshot s = *cached_;
  s.taken = common::Now();
  s.residentBytes = residentBytes();
  s.uptimeSeconds = std::chrono::duration<double>(now - started_).count();
  s.startTimeSeconds = common::metrics::EpochSeconds(startedAt_);
  s.readLongest = readLongest_;
  s.families = registry_.Families();
  s.notes = registry_.AllNotes();
  for (auto& svc : s.services)
    if (auto g = s.notes.find("service"); g != s.notes.end())
      if (auto it = g->second.find(svc.id); it != g->second.end()) svc.notes = it->second;
  // Camera notes are keyed "service/label", so a reporter must use the same id and label to be
  // seen here.
  for (auto& cam : s.cameras)
    if (auto g = s.notes.find("camera"); g != s.notes.end())
      if (auto it = g->second.find(cam.service + "/" + cam.label); it != g->second.end()) cam.notes = it->second;
  // The probe can only take the link down: it is asked when the flag says up, and both must agree.
  s.linkUp = registry_.Value("link_up") > 0 && (!linkProbe_ || linkProbe_());
  s.linkSince = registry_.Changed("link_up");
  s.reconnects = registry_.Value("reconnects_total");
  // A value of 0 or less becomes the zero time, which CheckHealth reads as not answered yet.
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
