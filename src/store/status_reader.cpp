#include "store/status_reader.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "logging/log.h"

namespace store {

namespace {

// State of a row's image upload and of its plate update, as the uploader moves them (3 is
// its limit of counted failures); NULL when the row has no such job. {r} is NEW, OLD or a
// table alias.
constexpr const char* kImageState =
    "(CASE WHEN IFNULL({r}.ImageFiles, '') = '' THEN NULL WHEN {r}.ImagesSentAt IS NOT NULL THEN 'images_sent' "
    "WHEN IFNULL({r}.ImageSendAttempts, 0) >= 3 THEN 'images_abandoned' "
    "WHEN IFNULL({r}.ImageSendAttempts, 0) > 0 THEN 'images_failed' ELSE 'images_pending' END)";
constexpr const char* kPlateState =
    "(CASE WHEN IFNULL({r}.LicensePlate, '') = '' OR IFNULL({r}.UploadID, '') = '' THEN NULL "
    "WHEN {r}.LicensePlateSentAt IS NOT NULL THEN 'plates_sent' "
    "WHEN IFNULL({r}.LicensePlateSendAttempts, 0) >= 3 THEN 'plates_abandoned' "
    "WHEN IFNULL({r}.LicensePlateSendAttempts, 0) > 0 THEN 'plates_failed' ELSE 'plates_pending' END)";

std::string imageState(const char* r) { return fmt::format(fmt::runtime(kImageState), fmt::arg("r", r)); }
std::string plateState(const char* r) { return fmt::format(fmt::runtime(kPlateState), fmt::arg("r", r)); }

// The newest sent times and the newest counted upload error, from a new row version.
std::string keptValues(const std::string& t, const char* guardError) {
  return fmt::format(
      "UPDATE {t}_counts SET value = NEW.ImagesSentAt WHERE name = 'images_sent' AND "
      "NEW.ImagesSentAt > IFNULL(value, ''); "
      "UPDATE {t}_counts SET value = NEW.LicensePlateSentAt WHERE name = 'plates_sent' AND "
      "NEW.LicensePlateSentAt > IFNULL(value, ''); "
      "UPDATE {t}_counts SET value = NEW.ImageSendError WHERE name = 'images_error' AND "
      "IFNULL(NEW.ImageSendError, '') != '' {guard}; ",
      fmt::arg("t", t), fmt::arg("guard", guardError));
}

// The newest camera weighing of a service through the index of camera rows by service and
// time: the condition must be the index's own for the planner to take it.
constexpr const char* kCameraWeighing =
    "SELECT Datetime, ULID, IFNULL(ImageFiles, '') FROM {t} WHERE ServiceID = ? AND LPRWindowStart IS NOT NULL AND "
    "LPRWindowEnd IS NOT NULL AND LPRFinalizationDeadline IS NOT NULL ORDER BY Datetime DESC LIMIT 1";

// The last rows by a bounded id range below the highest id (a search of the primary key,
// never a walk of the table); ids of kept rows are dense at the top, pruning takes the oldest.
constexpr const char* kLastRows =
    "SELECT id, Datetime, IFNULL(ServiceID, ''), IFNULL(ServiceType, ''), Weight, IFNULL(SeqNumber, ''), ULID, "
    "IFNULL(LicensePlate, ''), IFNULL(ImageFiles, ''), IFNULL(UploadID, ''), IFNULL(ImageSendError, ''), "
    "IFNULL(ImageSendAttempts, 0), IFNULL(ImagesSentAt, ''), IFNULL(LicensePlateSendError, ''), "
    "IFNULL(LicensePlateSendAttempts, 0), IFNULL(LicensePlateSentAt, '') FROM {t} "
    "WHERE id > (SELECT IFNULL(MAX(id), 0) FROM {t}) - ?1 ORDER BY id DESC LIMIT ?2";

constexpr const char* kCounts = "SELECT name, n, IFNULL(value, '') FROM {t}_counts";
constexpr const char* kLPRCount = "SELECT COUNT(*) FROM lpr_events";
constexpr const char* kLastPlate =
    "SELECT LicensePlate, EventTimestamp FROM lpr_events WHERE ServiceID = ? AND CameraKey = ? "
    "ORDER BY EventTimestamp DESC LIMIT 1";

std::string sql(const char* text, const std::string& t) { return fmt::format(fmt::runtime(text), fmt::arg("t", t)); }

// One prepared statement, finalised on every path.
class Query {
 public:
  Query(sqlite3* db, const std::string& sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr);
  }
  ~Query() { sqlite3_finalize(st_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  void bind(int i, const std::string& v) {
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
  void reset() { sqlite3_reset(st_); }
  // true: a row; false: done or failed (error() tells).
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc == SQLITE_ROW;
  }
  std::optional<common::Error> error() const {
    if (rc_ == SQLITE_OK) return std::nullopt;
    return common::Error::WithDetail(fmt::format("database: {}", sqlite3_errmsg(db_)),
                                     SQLiteError(rc_, sqlite3_extended_errcode(db_)));
  }
  std::int64_t i64(int c) const { return sqlite3_column_int64(st_, c); }
  double dbl(int c) const { return sqlite3_column_double(st_, c); }
  std::string text(int c) const {
    auto* p = sqlite3_column_text(st_, c);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st_, c)))
             : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
};

// A read transaction that ends however the read does.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* h) : h_(h), start_(std::chrono::steady_clock::now()) {
    open_ = sqlite3_exec(h_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~ReadTransaction() { end(); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  bool open() const { return open_; }
  std::chrono::nanoseconds end() {
    if (open_ && sqlite3_exec(h_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      sqlite3_exec(h_, "ROLLBACK", nullptr, nullptr, nullptr);
    open_ = false;
    return std::chrono::steady_clock::now() - start_;
  }

 private:
  sqlite3* h_;
  bool open_ = false;
  std::chrono::steady_clock::time_point start_;
};

void count(StatusRead& r, const std::string& name, std::int64_t n, const std::string& value) {
  if (name == "rows") r.rows = n;
  else if (name == "images_pending") r.images.pending = n;
  else if (name == "images_failed") r.images.failed = n;
  else if (name == "images_abandoned") r.images.abandoned = n;
  else if (name == "images_sent") r.images.sent = n, r.lastImagesSentAt = value;
  else if (name == "plates_pending") r.plates.pending = n;
  else if (name == "plates_failed") r.plates.failed = n;
  else if (name == "plates_abandoned") r.plates.abandoned = n;
  else if (name == "plates_sent") r.plates.sent = n, r.lastPlateSentAt = value;
  else if (name == "images_error") r.lastImageError = value;
}

}  // namespace

common::Result<std::unique_ptr<StatusReader>> StatusReader::Open(const std::string& path,
                                                                 std::chrono::milliseconds busyTimeout) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string why = h ? sqlite3_errmsg(h) : "cannot open";
    sqlite3_close(h);
    return common::Fail(common::Errorf("database: {}", why));
  }
  auto reader = std::unique_ptr<StatusReader>(new StatusReader(h, busyTimeout));
  sqlite3_busy_handler(h, &StatusReader::onBusy, reader.get());
  return reader;
}

// Waits for a commit in progress, a little longer each time, up to the busy time-out; the
// time waited is kept apart from the time the lock is held.
int StatusReader::onBusy(void* self, int tries) {
  auto* r = static_cast<StatusReader*>(self);
  if (r->waited_ >= r->busyTimeout_) return 0;
  const auto step = std::chrono::milliseconds(tries < 4 ? 1 << tries : 10);
  const auto t0 = std::chrono::steady_clock::now();
  sqlite3_sleep(static_cast<int>(step.count()));
  r->waited_ += std::chrono::steady_clock::now() - t0;
  return 1;
}

StatusReader::~StatusReader() { sqlite3_close(h_); }

std::vector<std::string> StatusReader::Statements(const std::string& t) {
  return {sql(kLastRows, t), sql(kCounts, t), kLPRCount, sql(kCameraWeighing, t), kLastPlate};
}

common::Result<StatusRead> StatusReader::Read(std::size_t lastRows, const std::vector<StatusCameraQuery>& cameras) {
  const std::string t = "weighings";
  StatusRead r;
  {
    // Before the first weighing there is no table yet: nothing to show, nothing wrong.
    Query q(h_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'weighings'");
    r.tablePresent = q.step();
    if (auto e = q.error()) return common::Fail(*e);
    if (!r.tablePresent) return r;
  }
  // Compiled before the transaction, so that only the reads themselves hold the lock.
  Query last(h_, sql(kLastRows, t)), counts(h_, sql(kCounts, t)), weighing(h_, sql(kCameraWeighing, t));
  Query lpr(h_, kLPRCount), plate(h_, kLastPlate);  // no plate reading stored yet: no table
  for (const Query* q : {&last, &counts, &weighing})
    if (auto e = q->error()) return common::Fail(*e);

  waited_ = {};
  ReadTransaction txn(h_);
  if (!txn.open()) return common::Fail(common::Errorf("database: {}", sqlite3_errmsg(h_)));
  last.bind(1, static_cast<std::int64_t>(4 * lastRows));
  last.bind(2, static_cast<std::int64_t>(lastRows));
  while (last.step()) {
    StatusWeighing w;
    w.id = last.i64(0);
    w.at = last.text(1);
    w.service = last.text(2);
    w.serviceType = last.text(3);
    w.weight = last.dbl(4);
    w.seq = last.text(5);
    w.ulid = last.text(6);
    w.plate = last.text(7);
    w.imageFiles = last.text(8);
    w.uploadId = last.text(9);
    w.uploadError = last.text(10);
    w.uploadAttempts = last.i64(11);
    w.imagesSentAt = last.text(12);
    w.plateError = last.text(13);
    w.plateAttempts = last.i64(14);
    w.plateSentAt = last.text(15);
    r.last.push_back(std::move(w));
  }
  while (counts.step()) count(r, counts.text(0), counts.i64(1), counts.text(2));
  if (lpr.ok() && lpr.step()) r.lprEventRows = lpr.i64(0);
  for (const auto& c : cameras) {
    StatusCameraRead out;
    weighing.reset();
    weighing.bind(1, c.service);
    if (weighing.step()) {
      out.lastWeighingAt = weighing.text(0);
      out.lastWeighingUlid = weighing.text(1);
      out.lastWeighingImages = weighing.text(2);
    }
    if (plate.ok()) {
      plate.reset();
      plate.bind(1, c.service);
      plate.bind(2, c.cameraKey);
      if (plate.step()) {
        out.lastPlate = plate.text(0);
        out.lastPlateAt = plate.text(1);
      }
    }
    r.cameras.push_back(std::move(out));
  }
  r.held = txn.end() - waited_;
  for (const Query* q : {&last, &counts, &weighing})
    if (auto e = q->error()) return common::Fail(*e);
  return r;
}

common::Status EnsureKeptCounts(Database::Session& s, const std::string& t) {
  // Present once the last trigger is: they are all made in one transaction.
  {
    auto st = s.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?");
    if (!st) return common::Fail(st.error());
    if (auto b = st->Bind(1, t + "_counts_update"); !b) return b;
    auto row = st->Step();
    if (!row) return common::Fail(row.error());
    if (*row) return common::Ok();
  }
  const bool outer = s.InTransaction();
  if (!outer) {
    if (auto r = s.Exec("BEGIN IMMEDIATE"); !r) return r;
  }
  const std::string newImg = imageState("NEW"), newPlate = plateState("NEW");
  const std::string oldImg = imageState("OLD"), oldPlate = plateState("OLD");
  const std::string statements[] = {
      fmt::format("CREATE TABLE IF NOT EXISTS {}_counts (name TEXT PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0, value TEXT)",
                  t),
      fmt::format("DELETE FROM {}_counts", t),
      fmt::format("INSERT INTO {}_counts (name) VALUES ('rows'), ('images_pending'), ('images_failed'), "
                  "('images_abandoned'), ('images_sent'), ('images_error'), ('plates_pending'), ('plates_failed'), "
                  "('plates_abandoned'), ('plates_sent')",
                  t),
      // Counted once from the rows; from here on the triggers keep them.
      fmt::format("UPDATE {0}_counts SET n = (SELECT COUNT(*) FROM {0}) WHERE name = 'rows'", t),
      fmt::format("UPDATE {0}_counts SET n = (SELECT COUNT(*) FROM {0} w WHERE {1} = {0}_counts.name OR "
                  "{2} = {0}_counts.name) WHERE name != 'rows'",
                  t, imageState("w"), plateState("w")),
      fmt::format("UPDATE {0}_counts SET value = (SELECT MAX(ImagesSentAt) FROM {0}) WHERE name = 'images_sent'", t),
      fmt::format("UPDATE {0}_counts SET value = (SELECT MAX(LicensePlateSentAt) FROM {0}) WHERE name = 'plates_sent'",
                  t),
      fmt::format("UPDATE {0}_counts SET value = (SELECT ImageSendError FROM {0} WHERE IFNULL(ImageSendError, '') != '' "
                  "ORDER BY id DESC LIMIT 1) WHERE name = 'images_error'",
                  t),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_counts_insert AFTER INSERT ON {0} BEGIN "
                  "UPDATE {0}_counts SET n = n + 1 WHERE name IN ('rows', {1}, {2}); {3}END",
                  t, newImg, newPlate, keptValues(t, "")),
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_counts_delete AFTER DELETE ON {0} BEGIN "
                  "UPDATE {0}_counts SET n = n - 1 WHERE name IN ('rows', {1}, {2}); END",
                  t, oldImg, oldPlate),
      // Only a change of state touches the counts; a counted failure may bring a new error.
      fmt::format("CREATE TRIGGER IF NOT EXISTS {0}_counts_update AFTER UPDATE ON {0} BEGIN "
                  "UPDATE {0}_counts SET n = n + (name IS {1}) + (name IS {2}) - (name IS {3}) - (name IS {4}) "
                  "WHERE name IN ({1}, {2}, {3}, {4}) AND ({1} IS NOT {3} OR {2} IS NOT {4}); {5}END",
                  t, newImg, newPlate, oldImg, oldPlate,
                  keptValues(t, "AND IFNULL(NEW.ImageSendAttempts, 0) != IFNULL(OLD.ImageSendAttempts, 0)")),
  };
  for (const auto& text : statements) {
    if (auto r = s.Exec(text); !r) {
      if (!outer) (void)s.Exec("ROLLBACK");
      return r;
    }
  }
  if (!outer) {
    if (auto r = s.Exec("COMMIT"); !r) {
      (void)s.Exec("ROLLBACK");
      return r;
    }
  }
  return common::Ok();
}

}  // namespace store
