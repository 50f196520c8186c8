#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "store/ulid.h"
#include "store_fixture.h"

using namespace std::chrono_literals;
using storetest::Rows;
using storetest::StoreTest;

namespace {

// Runs fn(i) on n threads released together.
template <class Fn>
void together(int n, Fn fn) {
  std::atomic<bool> start{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      while (!start.load()) std::this_thread::yield();
      fn(i);
    });
  }
  start = true;
  for (auto& t : threads) t.join();
}

TEST_F(StoreTest, ConcurrentFinalisationHasOneWinner) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  const auto t = common::FromUTC(2026, 3, 5, 7, 4, 9);
  for (int round = 0; round < 20; ++round) {
    std::string ulid = "W" + std::to_string(round);
    ASSERT_TRUE(weighings_.InsertOne(CameraRow(ulid, "scale-1", t)));
    std::atomic<int> winners{0}, errors{0};
    // Matcher passes with different events, and a repeated-request close without plate.
    together(8, [&](int i) {
      std::string key = i == 0 ? "" : ulid + "-ev" + std::to_string(i);
      auto r = weighings_.TryFinalizeLicensePlate(ulid, key, "P" + std::to_string(i), t);
      if (!r) ++errors;
      else if (*r) ++winners;
    });
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(winners.load(), 1) << ulid;
  }
}

TEST_F(StoreTest, ConcurrentClaimsOfOneEvent) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  const auto t = common::FromUTC(2026, 3, 5, 7, 4, 9);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(weighings_.InsertOne(CameraRow("W" + std::to_string(i), "scale-1", t)));
  std::atomic<int> winners{0}, errors{0};
  together(8, [&](int i) {
    auto r = weighings_.TryFinalizeLicensePlate("W" + std::to_string(i), "shared-event", "AB 123", t);
    if (!r) ++errors;
    else if (*r) ++winners;
  });
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM weighings WHERE LicensePlateEventKey = 'shared-event'"), (Rows{{"1"}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM weighings WHERE LPRFinalizedAt IS NULL"), (Rows{{"7"}}));
}

// Captures, camera tasks, the matcher and the uploader all use the one handle at once.
TEST_F(StoreTest, ConcurrentInsertsLoseNothing) {
  ASSERT_TRUE(weighings_.CreateIfNotExists());
  ASSERT_TRUE(events_.CreateIfNotExists());
  constexpr int kWriters = 4, kPerWriter = 30;
  std::vector<std::vector<std::int64_t>> ids(kWriters);
  std::atomic<int> failures{0};
  std::atomic<bool> writersDone{false};
  std::thread reader([&] {
    while (!writersDone) {
      if (!weighings_.ListPendingImageJobs(10) || !weighings_.ListLPRWeighings() ||
          !events_.ListBetween("scale-0", common::SysTime{}, common::Now()) || !weighings_.GetLastRecord()) {
        ++failures;
      }
    }
  });
  together(kWriters, [&](int w) {
    for (int i = 0; i < kPerWriter; ++i) {
      auto now = common::Now();
      auto ulid = store::GenerateULID(now);
      auto id = weighings_.InsertOne(CameraRow(ulid, "scale-" + std::to_string(w), now, i));
      if (!id) {
        ++failures;
        continue;
      }
      ids[static_cast<size_t>(w)].push_back(*id);
      if (!weighings_.UpdateImageFilesByULID(ulid, {ulid + ".jpg"}) ||
          !events_.InsertIfAbsent({ulid, "scale-" + std::to_string(w), "entry-slot1", now, "X", "X", {}}) ||
          !weighings_.TryFinalizeLicensePlate(ulid, ulid, "X", now)) {
        ++failures;
      }
    }
  });
  writersDone = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  std::set<std::int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kPerWriter));
  EXPECT_EQ(Query("SELECT COUNT(*), COUNT(DISTINCT ULID), COUNT(LPRFinalizedAt), "
                  "SUM(ImageFiles = ULID || '.jpg') FROM weighings"),
            (Rows{{"120", "120", "120", "120"}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM lpr_events"), (Rows{{"120"}}));
}

}  // namespace
