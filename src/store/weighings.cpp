#include "store/weighings.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "store/db_time.h"
#include "store/init.h"
#include "store/status_reader.h"
#include "store/ulid.h"

namespace store {

namespace {

std::string joinFiles(const std::vector<std::string>& files) {
  std::string out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) out += '|';
    out += files[i];
  }
  return out;
}

std::vector<std::string> splitFiles(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

std::string limitClause(int limit) { return limit >= 1 ? fmt::format(" LIMIT {}", limit) : std::string(); }

std::optional<common::SysTime> unlessZero(common::SysTime t) {
  if (IsZeroTime(t)) return std::nullopt;
  return t;
}

// Reads a DATETIME column into a time that is zero when NULL.
common::Status readTime(const Statement& st, int col, common::SysTime& out) {
  auto t = st.Time(col);
  if (!t) return common::Fail(t.error());
  out = t->value_or(common::SysTime{});
  return common::Ok();
}

common::Status readOptTime(const Statement& st, int col, std::optional<common::SysTime>& out) {
  auto t = st.Time(col);
  if (!t) return common::Fail(t.error());
  out = *t;
  return common::Ok();
}

std::optional<bool> readOptBool(const Statement& st, int col) {
  if (st.IsNull(col)) return std::nullopt;
  return st.Int64(col) != 0;
}

// Columns of the table in order, with their declared types.
constexpr const char* kCreateWeighings =
    "CREATE TABLE IF NOT EXISTS {} ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "Datetime DATETIME NOT NULL, "
    "Weight FLOAT NOT NULL, "
    "ULID TEXT NOT NULL, "
    "ServiceID TEXT, "
    "ServiceType TEXT, "
    "SeqNumber TEXT, "
    "ImageFiles TEXT, "
    "LicensePlate TEXT, "
    "ImagesSentAt DATETIME, "
    "ImageSendError TEXT, "
    "ImageSendAttempts INTEGER, "
    "UploadStatus TEXT, "
    "UploadID TEXT, "
    "UploadDuplicate INTEGER, "
    "LicensePlateSentAt DATETIME, "
    "LicensePlateSendError TEXT, "
    "LicensePlateSendAttempts INTEGER, "
    "LicensePlateEventKey TEXT, "
    "LPRWindowStart DATETIME, "
    "LPRWindowEnd DATETIME, "
    "LPRFinalizationDeadline DATETIME, "
    "LPRFinalizedAt DATETIME, "
    "CameraPhaseEndedAt DATETIME)";

// Columns that older versions of the table may lack, in the order they are added.
constexpr std::pair<const char*, const char*> kMigratedColumns[] = {
    {"ServiceID", "TEXT"},
    {"ServiceType", "TEXT"},
    {"SeqNumber", "TEXT"},
    {"ImageFiles", "TEXT"},
    {"LicensePlate", "TEXT"},
    {"ULID", "TEXT"},
    {"ImagesSentAt", "DATETIME"},
    {"ImageSendError", "TEXT"},
    {"ImageSendAttempts", "INTEGER"},
    {"UploadStatus", "TEXT"},
    {"UploadID", "TEXT"},
    {"UploadDuplicate", "INTEGER"},
    {"LicensePlateSentAt", "DATETIME"},
    {"LicensePlateSendError", "TEXT"},
    {"LicensePlateSendAttempts", "INTEGER"},
    {"LicensePlateEventKey", "TEXT"},
    {"LPRWindowStart", "DATETIME"},
    {"LPRWindowEnd", "DATETIME"},
    {"LPRFinalizationDeadline", "DATETIME"},
    {"LPRFinalizedAt", "DATETIME"},
    {"CameraPhaseEndedAt", "DATETIME"},
};

// A row whose upload may still happen: it has a ULID and its camera phase is open or its
// images wait for an upload.
constexpr const char* kUploadAhead =
    "(ULID IS NOT NULL AND ULID != '' AND ((LPRWindowStart IS NOT NULL AND CameraPhaseEndedAt IS NULL) OR "
    "(ImageFiles IS NOT NULL AND ImageFiles != '' AND ImagesSentAt IS NULL AND "
    "(ImageSendAttempts IS NULL OR ImageSendAttempts < 3))))";

// A row whose plate may still be sent: decision open on an uploaded camera row, or the
// update itself not yet sent.
constexpr const char* kPlateAhead =
    "(UploadID IS NOT NULL AND UploadID != '' AND ((LPRWindowStart IS NOT NULL AND LPRFinalizedAt IS NULL) OR "
    "(LicensePlate IS NOT NULL AND LicensePlate != '' AND LicensePlateSentAt IS NULL AND "
    "(LicensePlateSendAttempts IS NULL OR LicensePlateSendAttempts < 3))))";

// A camera row: one with a plate window, as the matcher lists them.
constexpr const char* kCameraRow =
    "LPRWindowStart IS NOT NULL AND LPRWindowEnd IS NOT NULL AND LPRFinalizationDeadline IS NOT NULL";

// The matcher's columns, read by scanLPRWeighing.
constexpr const char* kLPRColumns =
    "id, Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, COALESCE(LicensePlate, ''), "
    "COALESCE(LicensePlateEventKey, ''), LPRWindowStart, LPRWindowEnd, LPRFinalizationDeadline, LPRFinalizedAt";

// Open rows the matcher reads per pass; the neighbour lookups hold the connection for at
// most this many rows at a time.
constexpr size_t kNeighbourChunk = 32;

// Index failures already logged, by table and index, so that each is logged once per process.
std::mutex indexLogMu;
std::set<std::string> indexLogged;


// The columns shared by GetLastRecordByService and ListPendingImageJobs, read from 0 on.
common::Status scanJobHead(const Statement& st, WeighingsItem& w) {
  w.ID = st.Int64(0);
  if (auto r = readTime(st, 1, w.Datetime); !r) return r;
  w.Weight = st.Double(2);
  w.ULID = st.Text(3);
  w.ServiceID = st.Text(4);
  w.ServiceType = st.Text(5);
  w.SeqNumber = st.Text(6);
  w.ImageFiles = splitFiles(st.Text(7));
  w.LicensePlate = st.Text(8);
  return common::Ok();
}

// UploadStatus, UploadID, UploadDuplicate from column col on.
void scanUploadResult(const Statement& st, int col, WeighingsItem& w) {
  w.UploadStatus = st.Text(col);
  w.UploadID = st.Text(col + 1);
  w.UploadDuplicate = readOptBool(st, col + 2);
}

common::Status scanLPRWeighing(const Statement& st, WeighingsItem& w) {
  w.ID = st.Int64(0);
  if (auto r = readTime(st, 1, w.Datetime); !r) return r;
  w.Weight = st.Double(2);
  w.ULID = st.Text(3);
  w.ServiceID = st.Text(4);
  w.ServiceType = st.Text(5);
  w.SeqNumber = st.Text(6);
  w.LicensePlate = st.Text(7);
  w.LicensePlateEventKey = st.Text(8);
  if (auto r = readTime(st, 9, w.LPRWindowStart); !r) return r;
  if (auto r = readTime(st, 10, w.LPRWindowEnd); !r) return r;
  if (auto r = readTime(st, 11, w.LPRFinalizationDeadline); !r) return r;
  return readOptTime(st, 12, w.LPRFinalizedAt);
}

// Reads every row of a bound statement with scan, appending to out.
template <class Scan>
common::Status readRows(Statement& st, Scan scan, std::vector<WeighingsItem>& out) {
  for (;;) {
    auto row = st.Step();
    if (!row) return common::Fail(row.error());
    if (!*row) return common::Ok();
    WeighingsItem w;
    if (auto r = scan(st, w); !r) return r;
    out.push_back(std::move(w));
  }
}

// Runs a query and reads every row with scan.
template <class Scan, class... A>
common::Result<std::vector<WeighingsItem>> listRows(const std::shared_ptr<Database>& dbIn, const std::string& sql,
                                                    Scan scan, const A&... args) {
  auto db = ResolveDB(dbIn);
  if (!db) return common::Fail(db.error());
  auto s = (*db)->Lock();
  auto st = s.Prepare(sql);
  if (!st) return common::Fail(st.error());
  if (auto b = st->BindAll(args...); !b) return common::Fail(b.error());
  std::vector<WeighingsItem> out;
  if (auto r = readRows(*st, scan, out); !r) return common::Fail(r.error());
  return out;
}

// Runs a query of one row and one column and reads that column with read.
template <class Read>
auto readScalar(const std::shared_ptr<Database>& dbIn, const std::string& sql, Read read)
    -> decltype(read(std::declval<const Statement&>())) {
  auto db = ResolveDB(dbIn);
  if (!db) return common::Fail(db.error());
  auto s = (*db)->Lock();
  auto st = s.Prepare(sql);
  if (!st) return common::Fail(st.error());
  auto row = st->Step();
  if (!row) return common::Fail(row.error());
  if (!*row) return common::Fail("no result row");
  return read(*st);
}

// Runs a statement with parameters and no rows, holding the connection for its length;
// true when it changed a row.
template <class... A>
common::Result<bool> changeOne(const std::shared_ptr<Database>& dbIn, const std::string& sql, const A&... args) {
  auto db = ResolveDB(dbIn);
  if (!db) return common::Fail(db.error());
  auto s = (*db)->Lock();
  auto st = s.Prepare(sql);
  if (!st) return common::Fail(st.error());
  if (auto b = st->BindAll(args...); !b) return common::Fail(b.error());
  if (auto r = st->Exec(); !r) return common::Fail(r.error());
  return s.Changes() > 0;
}

// The same when whether a row changed does not matter.
template <class... A>
common::Status execOne(const std::shared_ptr<Database>& dbIn, const std::string& sql, const A&... args) {
  auto r = changeOne(dbIn, sql, args...);
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

common::Result<std::optional<WeighingsItem>> firstOf(common::Result<std::vector<WeighingsItem>> rows) {
  if (!rows) return common::Fail(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace

common::Status Weighings::CreateIfNotExists() const {
  auto h = ResolveDB(db);
  if (!h) return common::Fail(h.error());
  auto s = (*h)->Lock();
  if (auto r = s.Exec(fmt::format(kCreateWeighings, TableName)); !r) return r;
  return ensureColumns(s);
}

// The version SQLite keeps of the schema: it moves with every column or index added.
static std::int64_t schemaVersion(Database::Session& s) {
  auto st = s.Prepare("PRAGMA schema_version");
  if (!st) return -1;
  auto row = st->Step();
  return row && *row ? st->Int64(0) : -1;
}

common::Status Weighings::ensureColumns(Database::Session& s) const {
  const std::int64_t versionBefore = schemaVersion(s);
  std::set<std::string> existing;
  {
    auto st = s.Prepare(fmt::format("PRAGMA table_info({})", TableName));
    if (!st) return common::Fail(st.error());
    for (;;) {
      auto row = st->Step();
      if (!row) return common::Fail(row.error());
      if (!*row) break;
      existing.insert(st->Text(1));
    }
  }
  bool missing = false;
  for (const auto& [name, type] : kMigratedColumns) missing = missing || existing.count(name) == 0;
  if (missing) {
    // One transaction: a stop in between never leaves the phase column added but not filled
    // (every old camera row would then wait for a recovery that has nothing to recover).
    if (auto r = s.Exec("BEGIN IMMEDIATE"); !r) return r;
    auto migrate = [&]() -> common::Status {
      for (const auto& [name, type] : kMigratedColumns) {
        if (existing.count(name) != 0) continue;
        if (auto r = s.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", TableName, name, type)); !r) return r;
      }
      if (existing.count("CameraPhaseEndedAt") == 0 && !existing.empty()) {
        // Older versions recorded images only when the camera phase had ended: a camera row
        // without images may have been cut short and is left to the recovery.
        return s.Exec(fmt::format("UPDATE {} SET CameraPhaseEndedAt = Datetime WHERE LPRWindowStart IS NULL OR "
                                  "(ImageFiles IS NOT NULL AND ImageFiles != '')",
                                  TableName));
      }
      return common::Ok();
    };
    if (auto r = migrate(); !r) {
      (void)s.Exec("ROLLBACK");
      return r;
    }
    if (auto r = s.Exec("COMMIT"); !r) {
      (void)s.Exec("ROLLBACK");
      return r;
    }
  }
  // Without an index captures, plates and uploads still work: they are not worth stopping.
  ensureIndex(s, fmt::format("idx_{}_lpr_event_key", TableName),
              fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS idx_{0}_lpr_event_key ON {0}(LicensePlateEventKey) "
                          "WHERE LicensePlateEventKey IS NOT NULL AND LicensePlateEventKey != ''",
                          TableName));
  // Every plate claim and image update looks its weighing up by ULID.
  ensureIndex(s, fmt::format("idx_{}_ulid", TableName),
              fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_ulid ON {0}(ULID)", TableName));
  // A matcher pass reads the open rows, their neighbours and the earliest window start, so
  // that its cost follows the open rows and not every weighing ever kept. The open rows'
  // index leads with LPRFinalizedAt so that the planner takes it without statistics.
  ensureIndex(s, fmt::format("idx_{}_lpr_open", TableName),
              fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_lpr_open ON {0}(LPRFinalizedAt, ServiceID, Datetime) "
                          "WHERE LPRFinalizedAt IS NULL AND {1}",
                          TableName, kCameraRow));
  ensureIndex(s, fmt::format("idx_{}_lpr_service_time", TableName),
              fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_lpr_service_time ON {0}(ServiceID, Datetime) WHERE {1}",
                          TableName, kCameraRow));
  // The start-up recovery looks for camera rows whose phase never ended: a few, among every
  // weighing kept.
  ensureIndex(s, fmt::format("idx_{}_camera_phase_open", TableName),
              fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_camera_phase_open ON {0}(CameraPhaseEndedAt, id) "
                          "WHERE LPRWindowStart IS NOT NULL AND CameraPhaseEndedAt IS NULL",
                          TableName));
  ensureIndex(s, fmt::format("idx_{}_lpr_window_start", TableName),
              fmt::format("CREATE INDEX IF NOT EXISTS idx_{0}_lpr_window_start ON {0}(LPRWindowStart) WHERE {1}",
                          TableName, kCameraRow));
  // The status view's counts; without them it says so and the rest works on.
  if (auto r = EnsureKeptCounts(s, TableName); !r) logging::Log().Warnf("kept counts of {}: {}", TableName, r.error().Text());
  // A migration or a new index read every row: give back the pages and sorter memory it
  // took, which a long-running process would otherwise keep until it restarts.
  if (schemaVersion(s) != versionBefore) s.ReleaseMemory();
  return common::Ok();
}

void Weighings::ensureIndex(Database::Session& s, const std::string& name, const std::string& sql) const {
  auto r = s.Exec(sql);
  if (r) return;
  {
    std::lock_guard lk(indexLogMu);
    if (!indexLogged.insert(TableName + "\n" + name).second) return;
  }
  logging::Log().Warnf("unable to create index {} on {}: {}", name, TableName, r.error().Text());
}

common::Result<std::int64_t> Weighings::InsertOne(const WeighingsItem& item) const {
  auto fail = [](common::Error e) {
    logging::Log().Warn(e.Text());
    return common::Fail(std::move(e));
  };
  auto h = ResolveDB(db);
  if (!h) return fail(h.error());
  auto s = (*h)->Lock();
  // The connection is shared: on any failure the transaction must not stay open, or the
  // next operation of another task would run inside it.
  auto rollback = [&s] {
    if (s.InTransaction()) (void)s.Exec("ROLLBACK");
  };

  if (auto r = s.Exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
  std::int64_t id = 0;
  {
    auto st = s.Prepare(fmt::format(
        "INSERT OR REPLACE INTO {} (Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, ImageFiles, "
        "ImagesSentAt, ImageSendError, ImageSendAttempts, LPRWindowStart, LPRWindowEnd, LPRFinalizationDeadline, "
        "CameraPhaseEndedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        TableName));
    if (!st) {
      rollback();
      return fail(st.error());
    }
    common::SysTime when = IsZeroTime(item.Datetime) ? common::Now() : item.Datetime;
    std::string ulid = item.ULID.empty() ? GenerateULID(when) : item.ULID;
    std::optional<common::SysTime> phaseEnded = item.CameraPhaseEndedAt;
    if (!phaseEnded && (IsZeroTime(item.LPRWindowStart) || !item.ImageFiles.empty())) phaseEnded = when;
    auto r = st->BindAll(when, item.Weight, ulid, item.ServiceID, item.ServiceType, item.SeqNumber,
                         joinFiles(item.ImageFiles), item.ImagesSentAt, item.ImageSendError,
                         item.ImageSendAttempts, unlessZero(item.LPRWindowStart), unlessZero(item.LPRWindowEnd),
                         unlessZero(item.LPRFinalizationDeadline), phaseEnded);
    if (r) r = st->Exec();
    if (!r) {
      auto err = r.error();
      rollback();
      return fail(std::move(err));
    }
    id = s.LastInsertRowID();
  }
  if (auto r = s.Exec("COMMIT"); !r) {
    rollback();
    return fail(r.error());
  }
  return id;
}

common::Result<std::optional<WeighingsItem>> Weighings::GetLastRecord() const {
  return firstOf(listRows(
      db, fmt::format("SELECT id, Datetime, Weight, ULID FROM {} ORDER BY id DESC LIMIT 1", TableName),
      [](const Statement& st, WeighingsItem& w) -> common::Status {
        w.ID = st.Int64(0);
        if (auto r = readTime(st, 1, w.Datetime); !r) return r;
        w.Weight = st.Double(2);
        w.ULID = st.Text(3);
        return common::Ok();
      }));
}

common::Result<std::optional<WeighingsItem>> Weighings::GetLastRecordByService(std::string_view serviceType,
                                                                                std::string_view serviceID) const {
  if (serviceType.empty() && serviceID.empty()) return GetLastRecord();
  std::string where;
  std::vector<std::string_view> params;
  if (!serviceType.empty()) {
    where = "ServiceType = ?";
    params.push_back(serviceType);
  }
  if (!serviceID.empty()) {
    if (!where.empty()) where += " AND ";
    where += "ServiceID = ?";
    params.push_back(serviceID);
  }
  auto sql = fmt::format(
      "SELECT id, Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, ImageFiles, LicensePlate, ImagesSentAt, "
      "ImageSendError, ImageSendAttempts, UploadStatus, UploadID, UploadDuplicate FROM {} WHERE {} "
      "ORDER BY id DESC LIMIT 1",
      TableName, where);
  auto scan = [](const Statement& st, WeighingsItem& w) -> common::Status {
    if (auto r = scanJobHead(st, w); !r) return r;
    if (auto r = readOptTime(st, 9, w.ImagesSentAt); !r) return r;
    w.ImageSendError = st.Text(10);
    w.ImageSendAttempts = st.Int64(11);
    scanUploadResult(st, 12, w);
    return common::Ok();
  };
  if (params.size() == 2) return firstOf(listRows(db, sql, scan, params[0], params[1]));
  return firstOf(listRows(db, sql, scan, params[0]));
}

common::Result<std::vector<WeighingsItem>> Weighings::ListPendingImageJobs(int limit) const {
  auto sql = fmt::format(
      "SELECT id, Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, ImageFiles, LicensePlate, "
      "ImageSendError, ImageSendAttempts, UploadStatus, UploadID, UploadDuplicate FROM {} "
      "WHERE ImageFiles IS NOT NULL AND ImageFiles != '' AND ImagesSentAt IS NULL "
      "AND (ImageSendAttempts IS NULL OR ImageSendAttempts < 3) "
      "AND CameraPhaseEndedAt IS NOT NULL AND ULID IS NOT NULL AND ULID != '' ORDER BY id ASC{}",
      TableName, limitClause(limit));
  return listRows(db, sql, [](const Statement& st, WeighingsItem& w) -> common::Status {
    if (auto r = scanJobHead(st, w); !r) return r;
    w.ImageSendError = st.Text(9);
    w.ImageSendAttempts = st.Int64(10);
    scanUploadResult(st, 11, w);
    return common::Ok();
  });
}

common::Result<std::vector<WeighingsItem>> Weighings::ListPendingLicensePlateUpdates(int limit) const {
  auto sql = fmt::format(
      "SELECT id, ULID, LicensePlate, UploadID, LicensePlateSendError, LicensePlateSendAttempts FROM {} "
      "WHERE LicensePlate IS NOT NULL AND LicensePlate != '' AND UploadID IS NOT NULL AND UploadID != '' "
      "AND LicensePlateSentAt IS NULL AND (LicensePlateSendAttempts IS NULL OR LicensePlateSendAttempts < 3) "
      "ORDER BY id ASC{}",
      TableName, limitClause(limit));
  return listRows(db, sql, [](const Statement& st, WeighingsItem& w) -> common::Status {
    w.ID = st.Int64(0);
    w.ULID = st.Text(1);
    w.LicensePlate = st.Text(2);
    w.UploadID = st.Text(3);
    w.LicensePlateSendError = st.Text(4);
    w.LicensePlateSendAttempts = st.Int64(5);
    return common::Ok();
  });
}

common::Status Weighings::MarkImagesSent(std::int64_t id, common::SysTime sentAt) const {
  return execOne(db, fmt::format("UPDATE {} SET ImagesSentAt = ?, ImageSendError = NULL WHERE id = ?", TableName),
                 sentAt, id);
}

common::Status Weighings::MarkImageSendFailed(std::int64_t id, std::string_view errMsg) const {
  return execOne(db,
                 fmt::format("UPDATE {} SET ImageSendError = ?, ImageSendAttempts = COALESCE(ImageSendAttempts, 0) + 1 "
                             "WHERE id = ?",
                             TableName),
                 errMsg, id);
}

common::Status Weighings::MarkLicensePlateSent(std::int64_t id, common::SysTime sentAt) const {
  return execOne(
      db, fmt::format("UPDATE {} SET LicensePlateSentAt = ?, LicensePlateSendError = NULL WHERE id = ?", TableName),
      sentAt, id);
}

common::Status Weighings::MarkLicensePlateSendFailed(std::int64_t id, std::string_view errMsg) const {
  return execOne(db,
                 fmt::format("UPDATE {} SET LicensePlateSendError = ?, "
                             "LicensePlateSendAttempts = COALESCE(LicensePlateSendAttempts, 0) + 1 WHERE id = ?",
                             TableName),
                 errMsg, id);
}

common::Status Weighings::UpdateUploadResult(std::int64_t id, std::string_view status, std::string_view uploadID,
                                             std::optional<bool> duplicate) const {
  std::optional<std::int64_t> dup;
  if (duplicate) dup = *duplicate ? 1 : 0;
  return execOne(db,
                 // An answer without an id keeps the one stored: the plate update needs it.
                 fmt::format("UPDATE {} SET UploadStatus = ?, UploadID = COALESCE(NULLIF(?, ''), UploadID), "
                             "UploadDuplicate = ? WHERE id = ?",
                             TableName),
                 status, uploadID, dup, id);
}

common::Result<bool> Weighings::UpdateImageFilesByULID(std::string_view ulid, const std::vector<std::string>& files) const {
  if (ulid.empty()) return common::Fail("ulid is required");
  return changeOne(db, fmt::format("UPDATE {} SET ImageFiles = ? WHERE ULID = ?", TableName), joinFiles(files), ulid);
}

common::Result<bool> Weighings::AppendImageFileByULID(std::string_view ulid, std::string_view file) const {
  if (ulid.empty()) return common::Fail("ulid is required");
  return changeOne(db,
                   fmt::format("UPDATE {} SET ImageFiles = CASE WHEN ImageFiles IS NULL OR ImageFiles = '' THEN ? "
                               "ELSE ImageFiles || '|' || ? END WHERE ULID = ?",
                               TableName),
                   file, file, ulid);
}

common::Status Weighings::EndCameraPhase(std::string_view ulid, common::SysTime at) const {
  if (ulid.empty()) return common::Fail("ulid is required");
  return execOne(db,
                 fmt::format("UPDATE {} SET CameraPhaseEndedAt = ? WHERE ULID = ? AND CameraPhaseEndedAt IS NULL",
                             TableName),
                 at, ulid);
}

common::Result<std::vector<WeighingsItem>> Weighings::ListOpenCameraPhases() const {
  auto sql = fmt::format(
      "SELECT id, Datetime, ULID, COALESCE(ServiceID, ''), COALESCE(ImageFiles, '') FROM {} "
      "WHERE LPRWindowStart IS NOT NULL AND CameraPhaseEndedAt IS NULL AND ULID IS NOT NULL AND ULID != '' "
      "ORDER BY id ASC",
      TableName);
  return listRows(db, sql, [](const Statement& st, WeighingsItem& w) -> common::Status {
    w.ID = st.Int64(0);
    if (auto r = readTime(st, 1, w.Datetime); !r) return r;
    w.ULID = st.Text(2);
    w.ServiceID = st.Text(3);
    w.ImageFiles = splitFiles(st.Text(4));
    return common::Ok();
  });
}

common::Result<bool> Weighings::TryFinalizeLicensePlate(std::string_view ulid, std::string_view eventKey,
                                                        std::string_view plate, common::SysTime finalizedAt) const {
  if (ulid.empty()) return common::Fail("ulid is required");
  if (IsZeroTime(finalizedAt)) finalizedAt = common::Now();
  std::optional<std::string_view> p, k;
  if (!eventKey.empty()) {
    p = plate;
    k = eventKey;
  }
  auto h = ResolveDB(db);
  if (!h) return common::Fail(h.error());
  auto s = (*h)->Lock();
  auto st = s.Prepare(fmt::format(
      "UPDATE {} SET LicensePlate = ?, LicensePlateEventKey = ?, LPRFinalizedAt = ? "
      "WHERE ULID = ? AND LPRFinalizedAt IS NULL",
      TableName));
  if (!st) return common::Fail(st.error());
  auto r = st->BindAll(p, k, finalizedAt, ulid);
  if (r) r = st->Exec();
  if (!r) {
    // The event already belongs to another weighing: a lost claim, not a failure.
    if (IsUniqueViolation(r.error())) return false;
    return common::Fail(r.error());
  }
  return s.Changes() == 1;
}

common::Result<std::vector<WeighingsItem>> Weighings::ListLPRWeighings() const {
  return listRows(db, fmt::format("SELECT {} FROM {} WHERE {} ORDER BY ServiceID, Datetime, id", kLPRColumns,
                                  TableName, kCameraRow),
                  scanLPRWeighing);
}

common::Result<std::vector<WeighingsItem>> Weighings::ListOpenLPRWeighings() const {
  return listRows(db, fmt::format("SELECT {} FROM {} WHERE LPRFinalizedAt IS NULL AND {} ORDER BY ServiceID, Datetime, id",
                                  kLPRColumns, TableName, kCameraRow),
                  scanLPRWeighing);
}

common::Result<std::vector<LPRNeighbours>> Weighings::ListLPRNeighbours(const std::vector<std::int64_t>& ids,
                                                                        int limit) const {
  // Compared with the row's stored texts, not a time written anew, so that the order is
  // exactly the list's whatever form another writer left.
  auto side = [&](const char* cmp, const char* dir) {
    return fmt::format(
        "SELECT {1} FROM {0}, (SELECT ServiceID AS s, Datetime AS d, id AS i FROM {0} WHERE id = ?) AS me "
        "WHERE {2} AND ServiceID IS me.s AND (Datetime, id) {3} (me.d, me.i) ORDER BY Datetime {4}, id {4} LIMIT ?",
        TableName, kLPRColumns, kCameraRow, cmp, dir);
  };
  auto read = [&](Statement& st, std::int64_t id, std::vector<WeighingsItem>& out) -> common::Status {
    st.Reset();
    if (auto b = st.BindAll(id, limit); !b) return b;
    return readRows(st, scanLPRWeighing, out);
  };
  auto h = ResolveDB(db);
  if (!h) return common::Fail(h.error());
  std::vector<LPRNeighbours> out(ids.size());
  for (size_t from = 0; from < ids.size(); from += kNeighbourChunk) {
    // The connection is let go between chunks: a capture never waits for all open rows.
    auto s = (*h)->Lock();
    auto before = s.Prepare(side("<", "DESC"));
    if (!before) return common::Fail(before.error());
    auto after = s.Prepare(side(">", "ASC"));
    if (!after) return common::Fail(after.error());
    for (size_t i = from; i < std::min(ids.size(), from + kNeighbourChunk); ++i) {
      if (auto r = read(*before, ids[i], out[i].before); !r) return common::Fail(r.error());
      if (auto r = read(*after, ids[i], out[i].after); !r) return common::Fail(r.error());
    }
  }
  return out;
}

common::Result<std::optional<common::SysTime>> Weighings::EarliestLPRWindowStart() const {
  return readScalar(db, fmt::format("SELECT MIN(LPRWindowStart) FROM {} WHERE {}", TableName, kCameraRow),
                    [](const Statement& st) { return st.Time(0); });
}

common::Result<std::int64_t> Weighings::CountLPRWeighings() const {
  return readScalar(db, fmt::format("SELECT COUNT(*) FROM {} WHERE {}", TableName, kCameraRow),
                    [](const Statement& st) -> common::Result<std::int64_t> { return st.Int64(0); });
}

common::Status Weighings::PruneOldRows(int limit, bool keepPending) const {
  if (limit < 1) return common::Ok();
  auto sql = fmt::format("DELETE FROM {0} WHERE id NOT IN (SELECT id FROM {0} ORDER BY id DESC LIMIT ?)", TableName);
  if (keepPending) sql += fmt::format(" AND NOT {} AND NOT {}", kUploadAhead, kPlateAhead);
  return execOne(db, sql, limit);
}

}  // namespace store
