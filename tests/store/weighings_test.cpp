/*
 * Drives the weighings table through the life of a row: creation and migration of the table,
 * insert, camera phase, image upload, plate decision, sending of the plate, and pruning. Tests
 * write through weighings_ and often check with Query, which reads the file over another
 * connection and so sees only committed data. Raw SQL also sets up states that the class would not
 * write itself, such as older schemas or foreign time formats. The last tests cover error texts,
 * locking, durability settings and the process-wide database handle.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/db_time.h"
#include "store/init.h"
#include "store/ulid.h"
#include "store_fixture.h"

using namespace std::chrono_literals;
using common::FromUTC;
using common::SysTime;
using storetest::Rows;
using storetest::StoreTest;

namespace {

// This is the order for a newly created table. A migrated table has the same names in another
// order, because SQLite appends added columns at the end; code that reads rows by position must
// not assume this one.
const std::vector<std::string> kAllColumns = {
    "id",           "Datetime",           "Weight",
    "ULID",         "ServiceID",          "ServiceType",
    "SeqNumber",    "ImageFiles",         "LicensePlate",
    "ImagesSentAt", "ImageSendError",     "ImageSendAttempts",
    "UploadStatus", "UploadID",           "UploadDuplicate",
    "LicensePlateSentAt", "LicensePlateSendError", "LicensePlateSendAttempts",
    "LicensePlateEventKey", "LPRWindowStart", "LPRWindowEnd",
    "LPRFinalizationDeadline", "LPRFinalizedAt", "CameraPhaseEndedAt"};

std::vector<std::string> column(const Rows& rows, size_t i) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(i));
  return out;
}

TEST_F(StoreTest, FreshTableHasAllColumnsAndIndex) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  ASSERT_TRUE(weighings_.CreateIfNotExists());  // a second start changes nothing
  EXPECT_EQ(column(Query("PRAGMA table_info(weighings)"), 1), kAllColumns);
  auto idx = Query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'weighings' ORDER BY name");
  EXPECT_EQ(idx, (Rows{{"idx_weighings_camera_phase_open"},
                       {"idx_weighings_lpr_event_key"},
                       {"idx_weighings_lpr_open"},
                       {"idx_weighings_lpr_service_time"},
                       {"idx_weighings_lpr_window_start"},
                       {"idx_weighings_ulid"}}));
}

// A file written by an older version: only some columns, one stored weighing.
TEST_F(StoreTest, MigratesOlderTableInListedOrder) {
  Query(
      "CREATE TABLE weighings (id INTEGER PRIMARY KEY AUTOINCREMENT, Datetime DATETIME NOT NULL, "
      "Weight FLOAT NOT NULL, ServiceID TEXT, ImageFiles TEXT, LicensePlate TEXT);"
      "INSERT INTO weighings (Datetime, Weight, ServiceID, ImageFiles) "
      "VALUES ('2025-01-02 03:04:05.5+00:00', 12.5, 'scale-1', NULL);");

  ASSERT_TRUE(weighings_.CreateIfNotExists());

  // The six original columns keep their places and the missing ones follow in the order in which
  // the migration adds them, with ServiceType and SeqNumber ahead of ULID.
  EXPECT_EQ(column(Query("PRAGMA table_info(weighings)"), 1),
            (std::vector<std::string>{"id", "Datetime", "Weight", "ServiceID", "ImageFiles", "LicensePlate",
                                      "ServiceType", "SeqNumber", "ULID", "ImagesSentAt", "ImageSendError",
                                      "ImageSendAttempts", "UploadStatus", "UploadID", "UploadDuplicate",
                                      "LicensePlateSentAt", "LicensePlateSendError", "LicensePlateSendAttempts",
                                      "LicensePlateEventKey", "LPRWindowStart", "LPRWindowEnd",
                                      "LPRFinalizationDeadline", "LPRFinalizedAt", "CameraPhaseEndedAt"}));
  auto idx = Query("SELECT sql FROM sqlite_master WHERE name = 'idx_weighings_lpr_event_key'");
  // The index is partial so that weighings without a plate event stay outside its uniqueness rule.
  // Without the condition, two rows with an empty key would collide.
  ASSERT_EQ(idx.size(), 1u);
  EXPECT_NE(idx[0][0].find("WHERE LicensePlateEventKey IS NOT NULL AND LicensePlateEventKey != ''"),
            std::string::npos);

  // The old row reads with the NULL rules; new rows go in after it.
  auto old = weighings_.GetLastRecordByService("", "scale-1");
  // Two layers are tested: old says the query ran, *old that it found a row. The empty service
  // type in the call means no filter; compared literally it would miss this row, whose ServiceType
  // is NULL after the migration.
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->ID, 1);
  EXPECT_EQ((*old)->Datetime, FromUTC(2025, 1, 2, 3, 4, 5, 500000000));
  EXPECT_EQ((*old)->Weight, 12.5);
  // NULL text reads as an empty string and a NULL attempt count as 0, while UploadDuplicate and
  // ImagesSentAt stay unset, so that "unknown" remains different from "no".
  EXPECT_EQ((*old)->ULID, "");
  EXPECT_TRUE((*old)->ImageFiles.empty());
  EXPECT_EQ((*old)->ImageSendAttempts, 0);
  EXPECT_FALSE((*old)->UploadDuplicate);
  EXPECT_FALSE((*old)->ImagesSentAt);

  auto id = weighings_.InsertOne(CameraRow(store::GenerateULID(common::Now()), "scale-1", common::Now()));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 2);
}

TEST_F(StoreTest, InsertOneFillsDefaults) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  // Only weight and service are given. Time, ULID and the empty image list have to come from the
  // insert, and the window fields stay NULL because nothing set them.
  store::WeighingsItem seq;
  seq.Weight = 12.3;
  seq.ServiceID = "scale-1";
  seq.ServiceType = "systec_toledo";
  SysTime before = common::Now();
  auto id = weighings_.InsertOne(seq);
  SysTime after = common::Now();
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 1);

  // Read through a separate connection: the row is committed, with the stored forms.
  auto rows = Query(
      "SELECT Datetime, ULID, ImageFiles, ImageSendError, ImageSendAttempts, LPRWindowStart, LPRWindowEnd, "
      "LPRFinalizationDeadline, ImagesSentAt, typeof(Weight) FROM weighings");
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  auto when = store::ParseDBTime(r[0]);
  ASSERT_TRUE(when) << r[0];
  // The default time must lie between the two clock readings taken around the insert.
  EXPECT_GE(*when, before);
  EXPECT_LE(*when, after);
  EXPECT_EQ(r[0].substr(r[0].size() - 6), "+00:00");
  ASSERT_EQ(r[1].size(), 26u);
  // The ULID must carry the same millisecond as the row's Datetime. Only the first ten characters
  // are compared, because the remaining sixteen differ on each call.
  EXPECT_EQ(r[1].substr(0, 10),
            store::GenerateULID(std::chrono::floor<std::chrono::milliseconds>(*when)).substr(0, 10));
  EXPECT_EQ(r[2], "");  // empty, not NULL: never a pending image job
  EXPECT_EQ(r[3], "");
  EXPECT_EQ(r[4], "0");
  // From the sixth column on: four unset times are stored as NULL and not as a zero time, and
  // Weight is stored as a floating point value.
  EXPECT_EQ((std::vector<std::string>(r.begin() + 5, r.end())),
            (std::vector<std::string>{"<null>", "<null>", "<null>", "<null>", "real"}));
  auto pending = weighings_.ListPendingImageJobs(0);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  // Without an LPR window the row takes no part in plate matching, so the list must leave it out.
  auto lpr = weighings_.ListLPRWeighings();
  ASSERT_TRUE(lpr);
  EXPECT_TRUE(lpr->empty());
}

TEST_F(StoreTest, GetLastRecordByServiceFilters) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  // An empty table is a success without a row, not an error; callers have to check both layers.
  auto none = weighings_.GetLastRecord();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Row {
    const char* type;
    const char* id;
  } rows[] = {{"systec_toledo", "a"}, {"rlws", "a"}, {"systec_toledo", "b"}, {"systec_toledo", "a"}, {"rlws", "b"}};
  for (const auto& r : rows) {
    store::WeighingsItem w;
    w.ServiceType = r.type;
    w.ServiceID = r.id;
    ASSERT_TRUE(weighings_.InsertOne(w));
  }
  // Rows get the ids 1 to 5 in insert order, and want is the last one that matches. An empty field
  // matches anything: type "" with id "b" fits rows 3 and 5 and gives 5, while "systec_toledo"
  // with "a" fits rows 1 and 4 and gives 4.
  struct Case {
    const char* type;
    const char* id;
    std::int64_t want;  // 0: no row
  } cases[] = {{"systec_toledo", "a", 4}, {"rlws", "a", 2}, {"", "b", 5},   {"systec_toledo", "", 4},
               {"", "", 5},               {"opcua_ptm", "a", 0}, {"rlws", "c", 0}};
  for (const auto& c : cases) {
    auto got = weighings_.GetLastRecordByService(c.type, c.id);
    ASSERT_TRUE(got) << got.error().Text();
    if (c.want == 0) {
      EXPECT_FALSE(*got) << c.type << "/" << c.id;
    } else {
      ASSERT_TRUE(*got) << c.type << "/" << c.id;
      EXPECT_EQ((*got)->ID, c.want) << c.type << "/" << c.id;
      EXPECT_EQ((*got)->ULID.size(), 26u);
    }
  }
}

TEST_F(StoreTest, ImageUploadLifecycle) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9, 250000000);
  for (const char* u : {"U1", "U2", "U3"}) ASSERT_TRUE(weighings_.InsertOne(CameraRow(u, "scale-1", t)));
  // Returns the ids of the pending jobs in list order. A limit of 0 means no limit.
  auto ids = [&](int limit) {
    std::vector<std::int64_t> out;
    auto jobs = weighings_.ListPendingImageJobs(limit);
    EXPECT_TRUE(jobs) << jobs.error().Text();
    if (jobs) {
      for (const auto& j : *jobs) out.push_back(j.ID);
    }
    return out;
  };
  ASSERT_TRUE(weighings_.AppendImageFileByULID("U1", "a_entry.jpg"));
  ASSERT_TRUE(weighings_.AppendImageFileByULID("U1", "b_exit.jpg"));
  ASSERT_TRUE(weighings_.UpdateImageFilesByULID("U2", {"c.jpg"}));
  ASSERT_TRUE(weighings_.UpdateImageFilesByULID("U3", {}));
  EXPECT_EQ(weighings_.UpdateImageFilesByULID("U9", {"x.jpg"}), false);  // no such row: nothing changed
  EXPECT_TRUE(ids(0).empty()) << "no upload while the camera phase runs";
  // Images recorded so far become uploadable only now. U3 ends its phase too, but has an empty
  // image list and so never shows up as a job.
  for (const char* u : {"U1", "U2", "U3"}) ASSERT_TRUE(weighings_.EndCameraPhase(u, t + 1s));
  auto noUlid = weighings_.UpdateImageFilesByULID("", {"x.jpg"});
  // An empty ULID is a caller's mistake and gives an error, whereas the unknown "U9" above is a
  // normal result with the value false.
  ASSERT_FALSE(noUlid);
  EXPECT_EQ(noUlid.error().Text(), "ulid is required");

  EXPECT_EQ(ids(0), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ids(1), (std::vector<std::int64_t>{1}));
  auto jobs = weighings_.ListPendingImageJobs(20);
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->at(0).ImageFiles, (std::vector<std::string>{"a_entry.jpg", "b_exit.jpg"}));
  EXPECT_EQ(jobs->at(0).Datetime, t);
  EXPECT_EQ(jobs->at(0).SeqNumber, "7");

  // Three failures and the row is no longer pending.
  for (int i = 1; i <= 3; ++i) {
    // Each failure raises the attempt count by one and stores the latest error text. The row stays
    // first in the list after attempts 1 and 2 and leaves it with the third.
    ASSERT_TRUE(weighings_.MarkImageSendFailed(1, "HTTP 503 attempt " + std::to_string(i)));
    // After the third failure row 2 heads the list, so these checks would look at the wrong row.
    if (i < 3) {
      auto j = weighings_.ListPendingImageJobs(1);
      ASSERT_TRUE(j);
      EXPECT_EQ(j->at(0).ImageSendAttempts, i);
      EXPECT_EQ(j->at(0).ImageSendError, "HTTP 503 attempt " + std::to_string(i));
    }
  }
  EXPECT_EQ(ids(0), (std::vector<std::int64_t>{2}));

  const SysTime sent = t + 2s;
  // The failure comes first on purpose: it leaves an error text behind, and the later success must
  // clear it to NULL.
  ASSERT_TRUE(weighings_.MarkImageSendFailed(2, "timeout"));
  ASSERT_TRUE(weighings_.MarkImagesSent(2, sent));
  EXPECT_TRUE(ids(0).empty());
  auto row = weighings_.GetLastRecordByService("", "scale-1");
  ASSERT_TRUE(row && *row);
  // The three rows have the same Datetime, so the id decides which one is last.
  EXPECT_EQ((*row)->ID, 3);
  EXPECT_EQ(Query("SELECT ImagesSentAt, ImageSendError FROM weighings WHERE id = 2"),
            (Rows{{store::FormatDBTime(sent), "<null>"}}));
}

TEST_F(StoreTest, UploadResultAndPlateUpdates) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9);
  for (const char* u : {"U1", "U2", "U3"}) ASSERT_TRUE(weighings_.InsertOne(CameraRow(u, "scale-1", t)));

  // UploadDuplicate has three states: an answer that leaves it out is stored as NULL, true as 1
  // and false as 0. Folding the first into false would lose the difference.
  struct Case {
    std::int64_t id;
    std::optional<bool> dup;
    const char* stored;
  } cases[] = {{1, std::nullopt, "<null>"}, {2, true, "1"}, {3, false, "0"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(weighings_.UpdateUploadResult(c.id, "created", "up-" + std::to_string(c.id), c.dup));
    EXPECT_EQ(Query("SELECT UploadDuplicate FROM weighings WHERE id = " + std::to_string(c.id)), (Rows{{c.stored}}));
  }
  auto last = weighings_.GetLastRecordByService("rhewa", "scale-1");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->UploadStatus, "created");
  EXPECT_EQ((*last)->UploadID, "up-3");
  // Compared with an engaged optional, since a plain truth test would look at whether a value is
  // present and not at the value.
  EXPECT_EQ((*last)->UploadDuplicate, std::optional<bool>(false));

  // Pending once a plate is assigned to an uploaded row.
  auto pending = [&] {
    std::vector<std::int64_t> out;
    auto rows = weighings_.ListPendingLicensePlateUpdates(0);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.ID);
    }
    return out;
  };
  // An upload id alone is not enough; there must be a plate to send.
  EXPECT_TRUE(pending().empty());
  // Each claim uses its own event key, because one event may belong to only one weighing. The
  // dereference checks that the claim was really won.
  ASSERT_TRUE(*weighings_.TryFinalizeLicensePlate("U1", "ev-1", "AB 123", t));
  ASSERT_TRUE(*weighings_.TryFinalizeLicensePlate("U2", "ev-2", "CD 456", t));
  ASSERT_TRUE(*weighings_.TryFinalizeLicensePlate("U3", "", "", t));  // no plate: nothing to send
  EXPECT_EQ(pending(), (std::vector<std::int64_t>{1, 2}));
  auto first = weighings_.ListPendingLicensePlateUpdates(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->at(0).ULID, "U1");
  EXPECT_EQ(first->at(0).LicensePlate, "AB 123");
  EXPECT_EQ(first->at(0).UploadID, "up-1");

  // Plate sending has its own attempt counter with the same limit as images: after three failures
  // row 1 is given up, and row 2 leaves the list because it was sent.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(weighings_.MarkLicensePlateSendFailed(1, "HTTP 500"));
  ASSERT_TRUE(weighings_.MarkLicensePlateSent(2, t + 5s));
  EXPECT_TRUE(pending().empty());
  // Row 1 keeps its last error for inspection. Row 2 never failed, and its attempt count is NULL,
  // not 0, so SQL that compares this column has to allow for NULL.
  EXPECT_EQ(Query("SELECT LicensePlateSendAttempts, LicensePlateSendError, LicensePlateSentAt FROM weighings "
                  "ORDER BY id LIMIT 2"),
            (Rows{{"3", "HTTP 500", "<null>"}, {"<null>", "<null>", store::FormatDBTime(t + 5s)}}));
}

TEST_F(StoreTest, TryFinalizeLicensePlate) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9);
  for (const char* u : {"U1", "U2", "U3"}) ASSERT_TRUE(weighings_.InsertOne(CameraRow(u, "scale-1", t)));

  // Decided once, never again.
  auto first = weighings_.TryFinalizeLicensePlate("U1", "ev-1", "AB 123", t + 1s);
  ASSERT_TRUE(first) << first.error().Text();
  // The inner bool tells whether this very call made the decision. A repeat returns false without
  // an error and leaves the first plate, key and time in place, as the reads further down show.
  EXPECT_TRUE(*first);
  auto second = weighings_.TryFinalizeLicensePlate("U1", "ev-9", "ZZ 999", t + 2s);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(*second);

  // The event belongs to U1 already: a lost claim, and U2 stays open.
  auto taken = weighings_.TryFinalizeLicensePlate("U2", "ev-1", "AB 123", t + 3s);
  ASSERT_TRUE(taken) << taken.error().Text();
  // A key already in use is reported as false, so the caller can tell a lost claim from a database
  // failure and may offer U2 another event.
  EXPECT_FALSE(*taken);

  // Without a plate: plate and key NULL, decision time set; a zero time means now.
  SysTime before = common::Now();
  auto empty = weighings_.TryFinalizeLicensePlate("U3", "", "ignored", SysTime{});
  // The plate text passed without an event key is dropped: "ignored" must not reach the row. The
  // decision still counts, so U3 is closed without a plate.
  ASSERT_TRUE(empty && *empty);

  auto unknown = weighings_.TryFinalizeLicensePlate("NOPE", "ev-2", "X", t);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  auto noUlid = weighings_.TryFinalizeLicensePlate("", "ev-2", "X", t);
  ASSERT_FALSE(noUlid);
  EXPECT_EQ(noUlid.error().Text(), "ulid is required");

  // U2 and U3 look the same in these columns; only LPRFinalizedAt, checked below, separates a
  // weighing still waiting from one decided without a plate.
  EXPECT_EQ(Query("SELECT ULID, LicensePlate, LicensePlateEventKey FROM weighings ORDER BY id"),
            (Rows{{"U1", "AB 123", "ev-1"}, {"U2", "<null>", "<null>"}, {"U3", "<null>", "<null>"}}));
  auto rows = weighings_.ListLPRWeighings();
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->at(0).LPRFinalizedAt, std::optional<SysTime>(t + 1s));
  EXPECT_EQ(rows->at(0).LicensePlateEventKey, "ev-1");
  EXPECT_FALSE(rows->at(1).LPRFinalizedAt);
  ASSERT_TRUE(rows->at(2).LPRFinalizedAt);
  // The zero time passed for U3 was replaced by the clock, so the stored time cannot be earlier
  // than the reading taken before the call.
  EXPECT_GE(*rows->at(2).LPRFinalizedAt, before);
  EXPECT_EQ(rows->at(2).LicensePlate, "");
}

TEST_F(StoreTest, ListLPRWeighingsOrderAndFields) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9, 123456789);
  ASSERT_TRUE(weighings_.InsertOne(CameraRow("B-late", "svc-b", t + 10s)));
  ASSERT_TRUE(weighings_.InsertOne(CameraRow("A-late", "svc-a", t + 10s)));
  store::WeighingsItem seq;  // a sequence row has no window and is not listed
  seq.ServiceID = "svc-a";
  ASSERT_TRUE(weighings_.InsertOne(seq));
  ASSERT_TRUE(weighings_.InsertOne(CameraRow("A-early", "svc-a", t)));
  ASSERT_TRUE(weighings_.InsertOne(CameraRow("A-late-2", "svc-a", t + 10s)));

  auto rows = weighings_.ListLPRWeighings();
  ASSERT_TRUE(rows) << rows.error().Text();
  std::vector<std::string> ulids;
  for (const auto& r : *rows) ulids.push_back(r.ULID);
  // Order is by service, then time, then id: A-early was inserted fourth but leads its service,
  // A-late and A-late-2 share a time and keep insert order, and B-late comes last although it was
  // inserted first.
  EXPECT_EQ(ulids, (std::vector<std::string>{"A-early", "A-late", "A-late-2", "B-late"}));
  const auto& w = rows->at(0);
  EXPECT_EQ(w.ID, 4);
  // Compared to the nanosecond, so the time must survive storage as text without rounding.
  EXPECT_EQ(w.Datetime, t);
  EXPECT_EQ(w.LPRWindowStart, t - 300s);
  EXPECT_EQ(w.LPRWindowEnd, t + 60s);
  EXPECT_EQ(w.LPRFinalizationDeadline, t + 360s);
  EXPECT_FALSE(w.LPRFinalizedAt);
  EXPECT_EQ(w.SeqNumber, "7");
  EXPECT_EQ(w.ServiceType, "rhewa");
}

// The matcher's narrow reads: open rows in the list's order, neighbours of the same service
// nearest first (ties in time by id, sequence rows and other services left out), the
// earliest window start of all camera rows, and their number.
TEST_F(StoreTest, MatcherQueriesFollowTheListOrder) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  // With no camera rows the earliest window start is an empty optional, not a zero time that could
  // be taken for a real start.
  EXPECT_FALSE(*weighings_.EarliestLPRWindowStart());
  EXPECT_EQ(*weighings_.CountLPRWeighings(), 0);
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9, 250000000);
  auto add = [&](const std::string& ulid, const std::string& service, SysTime at) {
    auto id = weighings_.InsertOne(CameraRow(ulid, service, at));
    EXPECT_TRUE(id);
    return id ? *id : 0;
  };
  // The oldest row belongs to the other service. It must come last in the open list, must not
  // appear as a neighbour of svc-a, and still sets the earliest window start.
  add("b-1", "svc-b", t - 1h);
  add("a-1", "svc-a", t - 20s);
  auto a2 = add("a-2", "svc-a", t);
  add("a-3", "svc-a", t);  // same time: after a-2 by id
  store::WeighingsItem seq;  // no window: not a neighbour
  seq.ServiceID = "svc-a";
  // By time this row falls between a-3 and a-4, so it would turn up in the neighbour lists if rows
  // without a window were not filtered out.
  seq.Datetime = t + 1s;
  ASSERT_TRUE(weighings_.InsertOne(seq));
  add("a-4", "svc-a", t + 5s);
  auto a5 = add("a-5", "svc-a", t + 9s);
  // Closes a-1 and a-4. They leave the open list but must remain visible as neighbours and in the
  // count.
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("a-1", "", "", t));
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("a-4", "", "", t));

  auto ulids = [](const std::vector<store::WeighingsItem>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ULID);
    return out;
  };
  using U = std::vector<std::string>;
  auto open = weighings_.ListOpenLPRWeighings();
  ASSERT_TRUE(open) << open.error().Text();
  EXPECT_EQ(ulids(*open), (U{"a-2", "a-3", "a-5", "b-1"}));
  EXPECT_EQ(open->at(0).Datetime, t);
  EXPECT_EQ(open->at(0).LPRWindowEnd, t + 60s);

  // The limit of 2 applies to each side separately, and results come back in the order of the ids
  // given. The unknown id 9999 still gets its own, empty entry, so positions keep matching the
  // request.
  auto around = weighings_.ListLPRNeighbours({a2, a5, 9999}, 2);
  ASSERT_TRUE(around) << around.error().Text();
  ASSERT_EQ(around->size(), 3u);
  EXPECT_EQ(ulids(around->at(0).before), (U{"a-1"}));
  // a-5 is also later than a-2 but is cut by the limit, since a-3 and a-4 are nearer.
  EXPECT_EQ(ulids(around->at(0).after), (U{"a-3", "a-4"}));
  EXPECT_TRUE(around->at(0).before.at(0).LPRFinalizedAt) << "closed neighbours are listed";
  // The before side runs backwards in time, nearest first; a-2 would be third and is cut.
  EXPECT_EQ(ulids(around->at(1).before), (U{"a-4", "a-3"}));
  EXPECT_EQ(ulids(around->at(1).after), U{});
  EXPECT_EQ(ulids(around->at(2).before), U{});

  // More open rows than one hold of the connection covers: each still gets its own.
  std::vector<std::int64_t> many(70, a5);
  // The list holds a-5 69 times and a-2 at the end. Repeated ids are allowed, and checking one
  // entry in the middle and the last one shows that answers stay at their own position.
  many.back() = a2;
  auto lots = weighings_.ListLPRNeighbours(many, 1);
  ASSERT_TRUE(lots);
  EXPECT_EQ(ulids(lots->at(40).before), (U{"a-4"}));
  EXPECT_EQ(ulids(lots->back().after), (U{"a-3"}));

  // The b-1 weighing is at t - 1h and its window opens 300 s earlier, so with t at 07:04:09.25 the
  // result is 05:59:09.25.
  EXPECT_EQ(*weighings_.EarliestLPRWindowStart(), t - 1h - 300s);
  // Seven rows were inserted; the one without a window does not count, the two closed ones do.
  EXPECT_EQ(*weighings_.CountLPRWeighings(), 6);
}

// A row written by another tool in another time form keeps its place: its neighbours are
// found by its stored text, as the full list orders it, not by its time written anew.
TEST_F(StoreTest, MatcherNeighboursUseStoredTimeText) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9);
  ASSERT_TRUE(weighings_.InsertOne(CameraRow("mid", "svc", t)));
  ASSERT_TRUE(weighings_.InsertOne(CameraRow("late", "svc", t + 1s)));
  // Earlier in time, later in text order ('T' sorts after ' '): the list puts it after "mid".
  Query("INSERT INTO weighings (Datetime, Weight, ULID, ServiceID, LPRWindowStart, LPRWindowEnd, "
        "LPRFinalizationDeadline) VALUES ('2026-03-05T07:04:08Z', 1, 'other', 'svc', '2026-03-05T06:59:08Z', "
        "'2026-03-05T07:05:08Z', '2026-03-05T07:10:08Z')");
  auto all = weighings_.ListLPRWeighings();
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& r : *all) order.push_back(r.ULID);
  ASSERT_EQ(order, (std::vector<std::string>{"mid", "late", "other"}));
  auto around = weighings_.ListLPRNeighbours({all->back().ID}, 5);
  ASSERT_TRUE(around);
  // Had the time been parsed and formatted again, it would read "2026-03-05 07:04:08+00:00" and
  // sort before "mid". Both other rows would then land in after and none in before.
  EXPECT_TRUE(around->at(0).after.empty());
  ASSERT_EQ(around->at(0).before.size(), 2u);
  EXPECT_EQ(around->at(0).before.at(0).ULID, "late");
  EXPECT_EQ(around->at(0).before.at(1).ULID, "mid");
}

// Rows touched by hand or by other tools may hold SQLite's other date forms.
TEST_F(StoreTest, ReadsTimesOfOtherWriters) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  const SysTime want = FromUTC(2026, 3, 5, 7, 4, 9);
  // value is an SQL expression pasted into the INSERT, so text carries its own quotes. The
  // function calls store numbers: unixepoch an integer in seconds, julianday a floating point
  // count of days.
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"'2026-03-05 09:04:09+02:00'", true},
               {"'2026-03-05T07:04:09Z'", true},
               {"unixepoch('2026-03-05 07:04:09')", true},
               {"julianday('2026-03-05 07:04:09')", true},
               {"'5 March 2026'", false}};
  for (const auto& c : cases) {
    // Emptying the table first leaves one row, so GetLastRecord can only return the value under
    // test.
    Query(std::string("DELETE FROM weighings; INSERT INTO weighings (Datetime, Weight, ULID) VALUES (") + c.value +
          ", 1, 'U')");
    auto got = weighings_.GetLastRecord();
    if (c.ok) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
      ASSERT_TRUE(*got);
      // A Julian day near 2.46 million held in a double resolves only to about 40 microseconds, so
      // an exact comparison would fail; one millisecond leaves room for that.
      EXPECT_NEAR(std::chrono::duration<double>((*got)->Datetime - want).count(), 0, 1e-3) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      // The error names the column and quotes the text, which lets someone find the bad row by
      // hand. An unreadable time fails the read instead of turning into a zero time.
      EXPECT_EQ(got.error().Text(), "column Datetime: invalid time text \"5 March 2026\"");
    }
  }
}

TEST_F(StoreTest, PruneOldRowsKeepsNewest) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  for (int i = 0; i < 150; ++i) {
    store::WeighingsItem w;
    w.Weight = i;
    ASSERT_TRUE(weighings_.InsertOne(w));
  }
  // A limit of 0 switches pruning off; it does not mean "keep none".
  ASSERT_TRUE(weighings_.PruneOldRows(0));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM weighings"), (Rows{{"150"}}));
  ASSERT_TRUE(weighings_.PruneOldRows(100));
  // With ids 1 to 150 and a limit of 100, rows 1 to 50 go and 51 is the oldest left.
  EXPECT_EQ(Query("SELECT COUNT(*), MIN(id), MAX(id) FROM weighings"), (Rows{{"100", "51", "150"}}));
  // Row ids are never reused after pruning.
  auto id = weighings_.InsertOne({});
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 151);
}

// A file of the version before the camera phase marker: a camera row whose images were
// recorded (its phase had ended), one cut short without images, and one from before ULIDs.
TEST_F(StoreTest, MigrationKeepsRecordedJobsPendingAndLeavesCutShortRowsOpen) {
  Query(
      "CREATE TABLE weighings (id INTEGER PRIMARY KEY AUTOINCREMENT, Datetime DATETIME NOT NULL, "
      "Weight FLOAT NOT NULL, ULID TEXT, ServiceID TEXT, ImageFiles TEXT, ImagesSentAt DATETIME, "
      "ImageSendAttempts INTEGER, LPRWindowStart DATETIME);"
      "INSERT INTO weighings (Datetime, Weight, ULID, ServiceID, ImageFiles, LPRWindowStart) VALUES "
      "('2025-01-02 03:04:05+00:00', 1, 'UDONE', 's', 'a.jpg', '2025-01-02 02:59:05+00:00'),"
      "('2025-01-02 03:04:06+00:00', 2, 'UCUT', 's', '', '2025-01-02 02:59:06+00:00'),"
      "('2025-01-02 03:04:07+00:00', 3, NULL, 's', 'b.jpg', NULL),"
      "('2025-01-02 03:04:08+00:00', 4, '', 's', 'c.jpg', '2025-01-02 02:59:08+00:00');");
  ASSERT_TRUE(weighings_.CreateIfNotExists());

  auto pending = weighings_.ListPendingImageJobs(0);
  ASSERT_TRUE(pending) << pending.error().Text();
  // Only UDONE qualifies: it has a ULID and recorded images, so the migration treats its phase as
  // ended. The two rows without a usable ULID have images as well but are not offered for upload.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->at(0).ULID, "UDONE");
  auto open = weighings_.ListOpenCameraPhases();
  ASSERT_TRUE(open);
  // UCUT has a ULID and a window but no images, so its phase counts as still open and can be
  // finished later. The row with the empty ULID is left out, since the phase calls address rows by
  // ULID.
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->at(0).ULID, "UCUT");
  EXPECT_EQ(open->at(0).Datetime, FromUTC(2025, 1, 2, 3, 4, 6));

  // Recorded during the phase, uploadable once it ends.
  ASSERT_TRUE(weighings_.AppendImageFileByULID("UCUT", "d.jpg"));
  // Still one job: UCUT now has an image, but its phase is open.
  EXPECT_EQ(weighings_.ListPendingImageJobs(0)->size(), 1u);
  ASSERT_TRUE(weighings_.EndCameraPhase("UCUT", FromUTC(2025, 1, 2, 3, 5, 0)));
  ASSERT_TRUE(weighings_.EndCameraPhase("UCUT", FromUTC(2025, 1, 2, 3, 6, 0)));  // the first end stays
  // The second EndCameraPhase succeeded without effect, so the stored time is 03:05:00 and not
  // 03:06:00.
  EXPECT_EQ(Query("SELECT ImageFiles, CameraPhaseEndedAt FROM weighings WHERE ULID = 'UCUT'"),
            (Rows{{"d.jpg", "2025-01-02 03:05:00+00:00"}}));
  EXPECT_EQ(weighings_.ListPendingImageJobs(0)->size(), 2u);
}

// Which older rows a prune to one row keeps: every state of the upload and plate chain.
TEST_F(StoreTest, PruneKeepsPendingEvidenceOnlyWhenAsked) {
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9);
  // A row is worth keeping while a later step can still happen: the phase is open, images have
  // fewer than 3 attempts, the plate decision is open, or a plate is waiting with fewer than 3
  // attempts. The plate steps also need an UploadID, so "sent without upload id" is finished. Rows
  // without a ULID are not kept even when the phase looks open.
  struct Case {
    const char* name;
    const char* set;  // columns set after the insert of an ended camera row with one image
    bool keptWhenPending;
  } cases[] = {
      {"phase open", "CameraPhaseEndedAt = NULL, ImageFiles = ''", true},
      {"images waiting", "", true},
      {"images failed twice", "ImageSendAttempts = 2", true},
      {"images abandoned", "ImageSendAttempts = 3", false},
      {"no images", "ImageFiles = ''", false},
      {"no ulid", "ULID = '', CameraPhaseEndedAt = NULL", false},
      {"sent, plate decision open", "ImagesSentAt = Datetime, UploadID = 'up'", true},
      {"sent without upload id", "ImagesSentAt = Datetime", false},
      {"plate waiting", "ImagesSentAt = Datetime, UploadID = 'up', LPRFinalizedAt = Datetime, LicensePlate = 'AB1'",
       true},
      {"plate abandoned",
       "ImagesSentAt = Datetime, UploadID = 'up', LPRFinalizedAt = Datetime, LicensePlate = 'AB1', "
       "LicensePlateSendAttempts = 3",
       false},
      {"plate sent",
       "ImagesSentAt = Datetime, UploadID = 'up', LPRFinalizedAt = Datetime, LicensePlate = 'AB1', "
       "LicensePlateSentAt = Datetime",
       false},
      {"no plate found", "ImagesSentAt = Datetime, UploadID = 'up', LPRFinalizedAt = Datetime", false},
  };
  // The second pass repeats the cases with the protection off, where the limit alone decides and
  // each case row must go.
  for (bool keepPending : {true, false}) {
    Query("DROP TABLE IF EXISTS weighings");
    ASSERT_TRUE(weighings_.CreateIfNotExists());
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
      // The number of ids so far gives each row its own ULID, which the index on that column and
      // the updates by ULID rely on.
      auto w = CameraRow("U" + std::to_string(ids.size()), "scale-1", t);
      w.ImageFiles = {"img.jpg"};
      auto id = weighings_.InsertOne(w);
      ASSERT_TRUE(id);
      ids.push_back(*id);
      // An empty fragment leaves the row as inserted; running it would produce an UPDATE with
      // nothing after SET, which is a syntax error.
      if (*c.set) Query(fmt::format("UPDATE weighings SET {} WHERE id = {}", c.set, *id));
    }
    // This newest row uses up the limit of one. Without it the last case row would survive as the
    // newest and its result would say nothing about the pending rule.
    auto newest = weighings_.InsertOne(store::WeighingsItem{});  // kept by the limit
    ASSERT_TRUE(newest);
    ASSERT_TRUE(weighings_.PruneOldRows(1, keepPending));
    for (size_t i = 0; i < std::size(cases); ++i) {
      bool kept = !Query(fmt::format("SELECT id FROM weighings WHERE id = {}", ids[i])).empty();
      // A row stays only if protection was asked for and its state is pending; the streamed text
      // names the case that failed.
      EXPECT_EQ(kept, keepPending && cases[i].keptWhenPending) << cases[i].name << ", keepPending=" << keepPending;
    }
    EXPECT_EQ(Query(fmt::format("SELECT COUNT(*) FROM weighings WHERE id = {}", *newest)), (Rows{{"1"}}));
  }
}

// A table that already holds one plate event on two weighings cannot get the unique index.
TEST_F(StoreTest, IndexThatCannotBeCreatedIsLoggedOnceAndNotFatal) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  // The event key index must go before the insert, or the second 'ev' would be refused. The ULID
  // index is dropped too, to show that one failing index does not stop the others from being
  // restored.
  Query("DROP INDEX idx_weighings_lpr_event_key; DROP INDEX idx_weighings_ulid;"
        "INSERT INTO weighings (Datetime, Weight, ULID, LicensePlateEventKey) VALUES "
        "('2025-01-02 03:04:05+00:00', 1, 'A', 'ev'), ('2025-01-02 03:04:06+00:00', 2, 'B', 'ev');");
  // Each call meets the same failing index and still reports success, while the warning is
  // expected only once, so repeated starts do not flood the log.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(weighings_.CreateIfNotExists());
  EXPECT_EQ(logs_->Count("unable to create index idx_weighings_lpr_event_key on weighings: "), 1u) << logs_->Text();
  EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'weighings' ORDER BY name"),
            (Rows{{"idx_weighings_camera_phase_open"},
                  {"idx_weighings_lpr_open"},
                  {"idx_weighings_lpr_service_time"},
                  {"idx_weighings_lpr_window_start"},
                  {"idx_weighings_ulid"}}));
  // The table stays usable.
  ASSERT_TRUE(weighings_.InsertOne(CameraRow("C", "scale-1", common::Now())));
}

TEST_F(StoreTest, ErrorsNameTheProblem) {
  // No table yet: SQLite's own text, its codes attached.
  auto missing = weighings_.ListPendingImageJobs(10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no such table: weighings");
  ASSERT_NE(missing.error().As<store::SQLiteError>(), nullptr);
  // 1 is SQLITE_ERROR, the general code. Callers reach it through As<store::SQLiteError>() instead
  // of parsing the text.
  EXPECT_EQ(missing.error().As<store::SQLiteError>()->code, 1);

  auto insert = weighings_.InsertOne({});
  ASSERT_FALSE(insert);
  auto lines = logs_->Lines();
  // Exactly one line: the failed insert logs a warning itself, while the failed listing before it
  // only returned its error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("no such table: weighings"), std::string::npos) << lines[0];

  // A handle-less table object before the database was opened.
  store::SetDB(nullptr);
  // Built without a handle, the table object uses the process-wide database, which has just been
  // cleared. The fixture's own weighings_ has its handle and is not what is tested here.
  auto notOpen = store::Weighings{"weighings"}.GetLastRecord();
  ASSERT_FALSE(notOpen);
  EXPECT_EQ(notOpen.error().Text(), "database is not open");
}

// A lock held by another connection (an operator's shell) is waited for up to the busy
// time-out; a failed insert leaves no transaction open on the shared connection.
TEST_F(StoreTest, BusyTimeoutThenRecovers) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  // A separate connection with a 50 ms time-out keeps the test short and leaves the fixture's
  // connection with its default.
  auto db = Open(store::DatabaseOptions{50ms});
  store::Weighings w{"weighings", db};

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Path().c_str(), &other), SQLITE_OK);
  // An exclusive transaction in the default journal mode keeps other connections from reading and
  // writing until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  auto locked = w.InsertOne({});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "database is locked");
  // 5 is SQLITE_BUSY, so a caller can tell a lock held too long from other failures.
  EXPECT_EQ(locked.error().As<store::SQLiteError>()->code, 5);
  // The lower bound sits a little under the 50 ms time-out to allow for timer inaccuracy, and
  // shows that the insert waited instead of failing at once. The upper bound is wide so that a
  // slow machine does not fail the test.
  EXPECT_GE(waited, 40ms);
  EXPECT_LT(waited, 2s);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // The same connection must work again after the failure. A transaction left open would make the
  // next BEGIN fail, or keep the new rows invisible to the separate connection that counts them.
  auto id = w.InsertOne({});
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(w.InsertOne({}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM weighings"), (Rows{{"2"}}));
}

// Answered weighings must survive a power cut: keep SQLite's durable settings.
TEST_F(StoreTest, DurableDefaults) {
  // Asked on the store's own connection, because synchronous is a setting of each connection and
  // Query would report that of its own. The lock is held while both statements are used.
  auto s = db_->Lock();
  auto mode = s.Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Step());
  // "delete" is SQLite's rollback journal mode, in which the journal file is removed at commit.
  EXPECT_EQ(mode->Text(0), "delete");
  auto sync = s.Prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync && *sync->Step());
  EXPECT_EQ(sync->Int64(0), 2);  // FULL
}

TEST(InitStore, OpensProcessHandleOrEndsProcess) {
  auto dir = storetest::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  std::string path = (dir / "weighings.db").string();
  // InitStore opens the file and installs the process-wide handle, which the Weighings object
  // below picks up because it is given none.
  store::InitStore(path);
  ASSERT_NE(store::DB(), nullptr);
  store::Weighings w{"weighings"};
  ASSERT_TRUE(w.CreateIfNotExists());
  ASSERT_TRUE(w.InsertOne({}));
  EXPECT_EQ(storetest::RawQuery(path, "SELECT COUNT(*) FROM weighings"), (Rows{{"1"}}));
  // The handle is process-wide and would outlive this test, so it is cleared before its file is
  // deleted.
  store::SetDB(nullptr);
  std::filesystem::remove_all(dir);

  // In this style the child process starts the test binary again and runs this test from the top,
  // instead of continuing from a fork of a process that may have threads. The child therefore
  // makes its own temporary directory, which is why the pattern leaves the path open.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SQLite creates a missing file but not a missing directory, so the open fails. The process must
  // then end with code 1 and name the path on stderr.
  EXPECT_EXIT(store::InitStore((dir / "missing/weighings.db").string()), ::testing::ExitedWithCode(1),
              "unable to open database .*/missing/weighings.db: unable to open database file");
}

}  // namespace
