#pragma once
// What the status view shows, gathered in one snapshot: the database (through a read-only
// connection of its own), the image directory, the process, and the notes and counters the
// gateway's parts keep in the metrics registry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "common/time_text.h"

namespace status {

struct ViewOptions {
  std::string dbPath = "./weighings.db";
  std::string storagePath;     // storage_path; empty: no images
  std::int64_t storageMaxMB = 0;
  // The database and the directory are read at most this often, however often the page
  // or /metrics is asked for.
  std::chrono::milliseconds cacheFor{1000};
  // How long a read waits for the capture's write lock before the view shows the last copy.
  std::chrono::milliseconds busyTimeout{200};
  std::chrono::milliseconds heartbeatIntervalDefault{5000};  // until the link publishes one
  std::size_t lastWeighings = 20;
};

struct Weighing {
  std::int64_t id = 0;
  std::string at;  // database time text
  std::string service, serviceType, seq, ulid, plate;
  double weight = 0;
  std::vector<std::string> images;  // only names capture writes
  std::string upload;               // "sent", "pending", "failed", "abandoned" or "" (no images)
  std::string uploadId, uploadError;
  std::int64_t uploadAttempts = 0;
  std::string plateUpload;  // the same states for the plate update
  std::string plateError;
  std::int64_t plateAttempts = 0;
};

// Rows counted by upload state.
struct StateCounts {
  std::int64_t pending = 0, sent = 0, failed = 0, abandoned = 0;
};

struct Camera {
  std::string service, label, vendor, url;  // url redacted: no user information, no query values
  std::string imagePart;                    // "_<position>_slot<n>_" of its image names
  double zoom = 0;                          // configured magnification
  bool plates = false;
  std::string lastImage, lastImageAt;       // the newest image of this camera in the database
  std::string lastWeighingAt, lastWeighingUlid;
  bool missingInLast = false;  // the service's newest camera weighing has no image of it
  std::string lastPlate, lastPlateAt;
  std::map<std::string, common::metrics::Noted> notes;  // what the camera code reported
};

struct Service {
  std::string id, kind, address;
  std::map<std::string, common::metrics::Noted> notes;  // last capture, status reported
};

struct Snapshot {
  common::SysTime taken{};
  // database
  std::string dbError;  // why the database could not be read (empty: read)
  std::vector<Weighing> weighings;
  StateCounts uploads, plates;
  std::string lastUploadAt, lastPlateSentAt, lastUploadError;
  std::int64_t weighingRows = 0, lprEventRows = 0, dbBytes = 0;
  // How long the last database read held its transaction, and the longest one so far.
  std::chrono::nanoseconds readHeld{}, readLongest{};
  // directory and process
  std::int64_t imageBytes = 0, imageFiles = 0, imageLimitBytes = 0;
  std::int64_t residentBytes = 0;
  double uptimeSeconds = 0;
  double startTimeSeconds = 0;  // since the epoch
  // configuration and registry
  std::vector<Service> services;
  std::vector<Camera> cameras;
  std::vector<common::metrics::Family> families;
  common::metrics::Notes notes;
  // link
  bool linkUp = false;
  common::SysTime linkSince{};
  double reconnects = 0;
  common::SysTime lastBootAnswer{}, lastHeartbeatAnswer{};
  std::chrono::nanoseconds heartbeatInterval{};
};

struct Health {
  bool ok = false;
  std::string reason;  // one line
};

// The answer of /healthz: the link is up and the central system answered (the boot
// notification or a heartbeat) within the watchdog's limit, four heartbeat intervals.
Health CheckHealth(const Snapshot& s);

class View {
 public:
  View(ViewOptions opts, common::metrics::Registry& registry);
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The current snapshot; the database and directory part at most cacheFor old.
  Snapshot Take();

  // Whether the link's transport is connected right now; until set, the link's own flag
  // alone decides.
  void SetLinkProbe(std::function<bool()> probe);

 private:
  struct Db;
  // false when the database could not be read (s.dbError says why).
  bool readDatabase(Snapshot& s);
  void readDirectory(Snapshot& s) const;

  ViewOptions opts_;
  common::metrics::Registry& registry_;
  std::unique_ptr<Db> db_;
  std::mutex mu_;
  std::function<bool()> linkProbe_;
  std::optional<Snapshot> cached_;  // database, directory and configuration part
  std::chrono::steady_clock::time_point cachedAt_{};
  std::chrono::steady_clock::time_point started_;
  common::SysTime startedAt_;
  std::chrono::nanoseconds readLongest_{};
};

}  // namespace status
