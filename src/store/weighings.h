#pragma once
// The weighings table: sequence rows of the capture handler and camera rows with their
// image upload and licence-plate state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "store/sqlite.h"

namespace store {

// One row of the weighings table. Times without optional are unset when they hold the
// zero time (IsZeroTime). When read, NULL texts are empty and NULL counters 0.
struct WeighingsItem {
  std::int64_t ID = 0;
  common::SysTime Datetime{};
  double Weight = 0;
  std::string ULID;
  std::string ServiceID;
  std::string ServiceType;
  std::string SeqNumber;
  std::vector<std::string> ImageFiles;
  std::string LicensePlate;
  std::optional<common::SysTime> ImagesSentAt;
  std::string ImageSendError;
  std::int64_t ImageSendAttempts = 0;
  std::string UploadStatus;
  std::string UploadID;
  std::optional<bool> UploadDuplicate;
  std::optional<common::SysTime> LicensePlateSentAt;
  std::string LicensePlateSendError;
  std::int64_t LicensePlateSendAttempts = 0;
  std::string LicensePlateEventKey;
  common::SysTime LPRWindowStart{};
  common::SysTime LPRWindowEnd{};
  common::SysTime LPRFinalizationDeadline{};
  std::optional<common::SysTime> LPRFinalizedAt;
  // When the camera phase (every snapshot of the capture) ended; absent while it runs.
  std::optional<common::SysTime> CameraPhaseEndedAt;
};

// Camera rows of the same service on both sides of one camera row, in ListLPRWeighings
// order, nearest first.
struct LPRNeighbours {
  std::vector<WeighingsItem> before;
  std::vector<WeighingsItem> after;
};

// Operations on one weighings table. Every operation runs as one unit on the shared
// connection; errors are SQLite's, unchanged, unless noted.
struct Weighings {
  Weighings() = default;
  Weighings(std::string table, std::shared_ptr<Database> handle = nullptr)
      : TableName(std::move(table)), db(std::move(handle)) {}

  std::string TableName;
  // Null: the process handle opened by InitStore.
  std::shared_ptr<Database> db;

  // Creates the table when missing and brings an older one up to date.
  common::Status CreateIfNotExists() const;

  // Inserts one row in a transaction; a zero Datetime becomes now (UTC), an empty ULID
  // one made for Datetime. Returns the new row's id. Failures are also logged as warnings.
  // Without CameraPhaseEndedAt the camera phase stays open only for a camera row (plate
  // window set) without images; any other row is inserted with it ended at Datetime.
  common::Result<std::int64_t> InsertOne(const WeighingsItem& item) const;

  // The row with the highest id (only ID, Datetime, Weight, ULID filled), absent when empty.
  common::Result<std::optional<WeighingsItem>> GetLastRecord() const;
  // The highest id of that service type and identifier (an empty one matches any).
  common::Result<std::optional<WeighingsItem>> GetLastRecordByService(std::string_view serviceType,
                                                                      std::string_view serviceID) const;

  // Rows with a ULID, image files not yet sent, fewer than 3 failures and the camera phase
  // ended, oldest first; limit < 1: all.
  common::Result<std::vector<WeighingsItem>> ListPendingImageJobs(int limit) const;
  // Rows with a plate and an upload id whose plate was not yet sent and failed fewer than
  // 3 times (ID, ULID, LicensePlate, UploadID, LicensePlateSendError and
  // LicensePlateSendAttempts filled), oldest first; limit < 1: all.
  common::Result<std::vector<WeighingsItem>> ListPendingLicensePlateUpdates(int limit) const;

  common::Status MarkImagesSent(std::int64_t id, common::SysTime sentAt) const;
  common::Status MarkImageSendFailed(std::int64_t id, std::string_view errMsg) const;
  common::Status MarkLicensePlateSent(std::int64_t id, common::SysTime sentAt) const;
  common::Status MarkLicensePlateSendFailed(std::int64_t id, std::string_view errMsg) const;
  common::Status UpdateUploadResult(std::int64_t id, std::string_view status, std::string_view uploadID,
                                    std::optional<bool> duplicate) const;

  // Both return whether a row with that ULID was changed.
  common::Result<bool> UpdateImageFilesByULID(std::string_view ulid, const std::vector<std::string>& files) const;
  // Adds one image to the end of the row's list, as soon as it is stored.
  common::Result<bool> AppendImageFileByULID(std::string_view ulid, std::string_view file) const;
  // Marks the camera phase as ended (an ended phase keeps its first time).
  common::Status EndCameraPhase(std::string_view ulid, common::SysTime at) const;
  // Camera rows with a ULID whose camera phase is still open (ID, Datetime, ULID, ServiceID,
  // ImageFiles filled), oldest first.
  common::Result<std::vector<WeighingsItem>> ListOpenCameraPhases() const;

  // Closes an open weighing, with the plate event eventKey or (empty key) without a plate.
  // true when this call made the decision; false without error when the weighing is
  // already closed, unknown, or the event belongs to another weighing.
  common::Result<bool> TryFinalizeLicensePlate(std::string_view ulid, std::string_view eventKey,
                                               std::string_view plate, common::SysTime finalizedAt) const;

  // Camera rows (with a plate window), open and closed, ordered by ServiceID, Datetime, id.
  common::Result<std::vector<WeighingsItem>> ListLPRWeighings() const;
  // What a matcher pass needs of that list without reading all of it (each through an
  // index): the open rows, in the same order; up to limit neighbours on each side of each
  // row of ids (a row that is gone has none); the earliest window start (absent without
  // camera rows); the number of camera rows.
  common::Result<std::vector<WeighingsItem>> ListOpenLPRWeighings() const;
  common::Result<std::vector<LPRNeighbours>> ListLPRNeighbours(const std::vector<std::int64_t>& ids, int limit) const;
  common::Result<std::optional<common::SysTime>> EarliestLPRWindowStart() const;
  common::Result<std::int64_t> CountLPRWeighings() const;

  // Keeps the limit newest rows (by id); limit < 1 does nothing. With keepPending (uploads
  // enabled) an older row also stays while its upload or plate update is still to come:
  // camera phase open, images not sent with fewer than 3 failures, plate decision open on
  // an uploaded camera row, plate update not sent with fewer than 3 failures.
  common::Status PruneOldRows(int limit, bool keepPending = false) const;

 private:
  common::Status ensureColumns(Database::Session& s) const;
  void ensureIndex(Database::Session& s, const std::string& name, const std::string& sql) const;
};

}  // namespace store
