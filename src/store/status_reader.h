#pragma once
// What the local status view reads of the database, through a read-only connection of its
// own. Every statement uses an index, a bounded id range or the counts the table keeps
// (see EnsureKeptCounts), so that one read costs the same at a thousand weighings as at a
// million, and the shared lock that delays a capture's commit is held for a moment only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "store/sqlite.h"

struct sqlite3;

namespace store {

// Rows of one job (image upload or plate update) by state.
struct JobCounts {
  std::int64_t pending = 0, failed = 0, sent = 0, abandoned = 0;
};

struct StatusWeighing {
  std::int64_t id = 0;
  std::string at;  // database time text
  std::string service, serviceType, seq, ulid, plate;
  double weight = 0;
  std::string imageFiles;  // as stored, names joined by '|'
  std::string uploadId, uploadError, imagesSentAt;
  std::int64_t uploadAttempts = 0;
  std::string plateError, plateSentAt;
  std::int64_t plateAttempts = 0;
};

// The newest camera weighing of a service, and the newest plate reading of a camera.
struct StatusCameraQuery {
  std::string service, cameraKey;
};
struct StatusCameraRead {
  std::string lastWeighingAt, lastWeighingUlid, lastWeighingImages;
  std::string lastPlate, lastPlateAt;
};

struct StatusRead {
  bool tablePresent = false;  // no weighing stored yet: nothing else is filled
  std::vector<StatusWeighing> last;  // newest first
  std::int64_t rows = 0;
  JobCounts images, plates;
  std::string lastImagesSentAt, lastPlateSentAt, lastImageError;
  std::int64_t lprEventRows = 0;
  std::vector<StatusCameraRead> cameras;  // one per query, in order
  // How long the read held the shared lock: its transaction, less the time it waited for a
  // commit in progress to end.
  std::chrono::nanoseconds held{};
};

class StatusReader {
 public:
  // Opens the file read-only; busyTimeout is how long a read waits for a commit in progress.
  static common::Result<std::unique_ptr<StatusReader>> Open(const std::string& path,
                                                            std::chrono::milliseconds busyTimeout);
  ~StatusReader();
  StatusReader(const StatusReader&) = delete;
  StatusReader& operator=(const StatusReader&) = delete;

  // One read of everything in one short transaction, ended on every path. lastRows is
  // the number of newest weighings wanted.
  common::Result<StatusRead> Read(std::size_t lastRows, const std::vector<StatusCameraQuery>& cameras);

  // The statement texts of Read, for a check of their query plans.
  static std::vector<std::string> Statements(const std::string& table = "weighings");

 private:
  StatusReader(sqlite3* h, std::chrono::milliseconds busyTimeout) : h_(h), busyTimeout_(busyTimeout) {}
  static int onBusy(void* self, int tries);
  sqlite3* h_;
  std::chrono::milliseconds busyTimeout_;
  std::chrono::nanoseconds waited_{};  // in the current read
};

// Creates the table of kept counts of `table` and the triggers that keep it as rows come,
// change state and go; counted once from the rows when first created. Idempotent and cheap
// when present. Called with the schema's other migrations.
common::Status EnsureKeptCounts(Database::Session& s, const std::string& table);

}  // namespace store
