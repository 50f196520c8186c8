/*
 * Checks the plate event table on a real database file: inserting by key, listing one service's
 * events between two times, and pruning events that no weighing has claimed. Rows go in through
 * events_ and come back through ListBetween, or through raw SQL where the stored text matters. The
 * prune test also needs the weighings table, because an event counts as taken once a weighing
 * holds its key.
 */
#include <gtest/gtest.h>

#include "store/db_time.h"
#include "store_fixture.h"

using namespace std::chrono_literals;
using common::FromUTC;
using common::SysTime;
using storetest::Rows;
using storetest::StoreTest;

namespace {

// FirstSeenAt lies one second after the event time, so a test can tell if the two times were mixed
// up on the way through the table.
store::LPREvent event(std::string key, std::string service, SysTime at, std::string camera = "entry-slot1") {
  return store::LPREvent{std::move(key), std::move(service), std::move(camera), at, "AB 123", "AB123",
                         at + 1s};
}

class LPREventsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(events_.CreateIfNotExists());
    // The repeat must succeed on a table that already exists, as happens at each later program
    // start.
    ASSERT_TRUE(events_.CreateIfNotExists());
  }
  std::vector<std::string> keys(std::string_view service, SysTime from, SysTime to) {
    std::vector<std::string> out;
    auto got = events_.ListBetween(service, from, to);
    // A failed listing marks the test as failed here; without that, the empty list returned below
    // would satisfy a test that expects no events.
    EXPECT_TRUE(got) << got.error().Text();
    if (got) {
      for (const auto& e : *got) out.push_back(e.EventKey);
    }
    return out;
  }
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9, 250000000);
};

TEST_F(LPREventsTest, InsertIfAbsentKeepsFirstCopy) {
  EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'lpr_events' "
                  "AND name NOT LIKE 'sqlite_%'"),
            (Rows{{"idx_lpr_events_service_timestamp"}}));
  ASSERT_TRUE(events_.InsertIfAbsent(event("k1", "scale-1", t)));
  // Only the key matches the first copy. The insert still reports success, so the checks that
  // follow must read the row back to show that nothing was overwritten.
  auto again = event("k1", "scale-2", t + 5s, "exit-slot2");
  again.LicensePlate = "ZZ 999";
  ASSERT_TRUE(events_.InsertIfAbsent(again));
  auto got = events_.ListBetween("scale-1", t, t);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const auto& e = got->at(0);
  EXPECT_EQ(e.CameraKey, "entry-slot1");
  EXPECT_EQ(e.LicensePlate, "AB 123");
  EXPECT_EQ(e.NormalizedLicensePlate, "AB123");
  EXPECT_EQ(e.EventTimestamp, t);
  EXPECT_EQ(e.FirstSeenAt, t + 1s);

  auto noKey = events_.InsertIfAbsent(event("", "scale-1", t));
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().Text(), "event key is required");

  auto unseen = event("k2", "scale-1", t);
  // A zero FirstSeenAt is filled with the current time on insert, hence the lower bound taken just
  // before the call.
  unseen.FirstSeenAt = SysTime{};
  SysTime before = common::Now();
  ASSERT_TRUE(events_.InsertIfAbsent(unseen));
  auto seen = store::ParseDBTime(Query("SELECT FirstSeenAt FROM lpr_events WHERE EventKey = 'k2'").at(0).at(0));
  ASSERT_TRUE(seen);
  EXPECT_GE(*seen, before);
}

TEST_F(LPREventsTest, ListBetweenIncludesBothBounds) {
  const SysTime from = t, to = t + 20s + 500ms;
  ASSERT_TRUE(events_.InsertIfAbsent(event("before", "scale-1", from - 1ns)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("at-to", "scale-1", to)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("mid-b", "scale-1", t + 10s)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("at-from", "scale-1", from)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("mid-a", "scale-1", t + 10s, "exit-slot1")));
  ASSERT_TRUE(events_.InsertIfAbsent(event("after", "scale-1", to + 1ns)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("other", "scale-2", t + 10s)));
  // Whole-second neighbours of a fractional bound sort correctly as text too.
  ASSERT_TRUE(events_.InsertIfAbsent(event("whole", "scale-1", FromUTC(2026, 3, 5, 7, 4, 9))));

  // The range runs from 07:04:09.25 to 07:04:29.75, so the rows 1 ns outside it and "whole" at
  // 07:04:09 drop out. The two middle events share a time and come out by key, although mid-b went
  // in first.
  EXPECT_EQ(keys("scale-1", from, to), (std::vector<std::string>{"at-from", "mid-a", "mid-b", "at-to"}));
  EXPECT_EQ(keys("scale-2", from, to), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(keys("scale-3", from, to).empty());
}

TEST_F(LPREventsTest, PruneUnassignedBeforeKeepsTakenEvents) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  ASSERT_TRUE(weighings_.InsertOne(CameraRow("U1", "scale-1", t)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("old-free", "scale-1", t - 10s)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("old-taken", "scale-1", t - 9s)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("at-cutoff", "scale-1", t)));
  ASSERT_TRUE(events_.InsertIfAbsent(event("new-free", "scale-1", t + 1s)));
  // The dereference tests the inner bool, that the claim was won, and not merely that the call ran
  // without error.
  ASSERT_TRUE(*weighings_.TryFinalizeLicensePlate("U1", "old-taken", "AB 123", t));

  // The cutoff is exclusive: old-free at t - 10s goes, at-cutoff at exactly t stays, and old-taken
  // stays despite its age because U1 holds its key.
  ASSERT_TRUE(events_.PruneUnassignedBefore(t, "weighings"));
  EXPECT_EQ(keys("scale-1", t - 1h, t + 1h), (std::vector<std::string>{"old-taken", "at-cutoff", "new-free"}));
}

}  // namespace
