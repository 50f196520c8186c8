// The matcher on a real database file: windows, readiness, ordering, claims, repeated
// requests, pruning and a failing pass.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "plates/matcher.h"
#include "plates/wakeup.h"
#include "store/store_fixture.h"
#include "upload/wakeup.h"

using namespace std::chrono_literals;
using common::FromUTC;
using common::SysTime;
using storetest::Rows;

namespace {

const SysTime T = FromUTC(2026, 3, 5, 12, 0, 0);

class MatcherTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(weighings_.CreateIfNotExists());
    ASSERT_TRUE(events_.CreateIfNotExists());
    logging::Log().SetLevel(logging::Level::Debug);
  }
  void TearDown() override {
    logging::Log().SetLevel(logging::Level::Info);
    StoreTest::TearDown();
  }

  void AddWeighing(const std::string& ulid, SysTime t, std::string seq = "7", double weight = 100,
                   const std::string& service = "scale-1") {
    auto w = CameraRow(ulid, service, t, weight);
    w.SeqNumber = std::move(seq);
    ASSERT_TRUE(weighings_.InsertOne(w));
  }
  void AddEvent(const std::string& key, SysTime t, const std::string& plate, const std::string& camera = "entry-slot1",
                const std::string& service = "scale-1") {
    ASSERT_TRUE(events_.InsertIfAbsent({key, service, camera, t, plate, plate, T}));
  }
  common::Status Pass(SysTime now) { return plates::matchPendingLicensePlates(now, weighings_, events_); }
  // LicensePlate, LicensePlateEventKey and whether the row is decided.
  std::vector<std::string> Row(const std::string& ulid) {
    auto r = Query("SELECT LicensePlate, LicensePlateEventKey, LPRFinalizedAt IS NOT NULL FROM weighings WHERE ULID = '" +
                   ulid + "'");
    return r.empty() ? std::vector<std::string>{} : r[0];
  }
  bool Logged(const std::string& text) {
    for (const auto& l : logs_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> EventKeys() {
    std::vector<std::string> keys;
    for (const auto& r : Query("SELECT EventKey FROM lpr_events ORDER BY EventKey")) keys.push_back(r[0]);
    return keys;
  }
};

const std::vector<std::string> kOpen = {"<null>", "<null>", "0"};
const std::vector<std::string> kNoPlate = {"<null>", "<null>", "1"};

TEST(MatcherTime, MidpointRoundsTowardZero) {
  EXPECT_EQ(plates::timeMidpoint(T, T + 40s), T + 20s);
  EXPECT_EQ(plates::timeMidpoint(T, T + 3ns), T + 1ns);
  EXPECT_EQ(plates::timeMidpoint(T, T - 3ns), T - 1ns);
  EXPECT_EQ(plates::timeMidpoint(T, T), T);
}

TEST(MatcherRepeated, Rules) {
  struct Case {
    const char* name;
    std::string seqA, seqB;
    double weightA, weightB;
    std::chrono::seconds gap;
    std::string serviceB;
    bool repeated;
  };
  const Case cases[] = {
      {"next sequence, 10 s", "41", "42", 100, 100, 10s, "scale-1", true},
      {"same time", "41", "42", 100, 100, 0s, "scale-1", true},
      {"30 s gap", "41", "42", 100, 100, 30s, "scale-1", true},
      {"31 s gap", "41", "42", 100, 100, 31s, "scale-1", false},
      {"earlier", "41", "42", 100, 100, -1s, "scale-1", false},
      {"sequence skips", "41", "43", 100, 100, 10s, "scale-1", false},
      {"sequence equal", "41", "41", 100, 100, 10s, "scale-1", false},
      {"weight zero", "41", "42", 0, 0, 10s, "scale-1", false},
      {"weight negative", "41", "42", -5, -5, 10s, "scale-1", false},
      {"weight differs", "41", "42", 100, 100.5, 10s, "scale-1", false},
      {"other service", "41", "42", 100, 100, 10s, "scale-2", false},
      {"no wrap-around", "18446744073709551615", "0", 100, 100, 10s, "scale-1", false},
      {"overflowing text", "18446744073709551616", "18446744073709551617", 100, 100, 10s, "scale-1", false},
      {"sign", "+41", "42", 100, 100, 10s, "scale-1", false},
      {"blank", "41", " 42", 100, 100, 10s, "scale-1", false},
      {"empty", "", "1", 100, 100, 10s, "scale-1", false},
      {"leading zeros", "041", "42", 100, 100, 10s, "scale-1", true},
  };
  for (const auto& c : cases) {
    store::WeighingsItem a, b;
    a.ServiceID = "scale-1";
    b.ServiceID = c.serviceB;
    a.SeqNumber = c.seqA;
    b.SeqNumber = c.seqB;
    a.Weight = c.weightA;
    b.Weight = c.weightB;
    a.Datetime = T;
    b.Datetime = T + c.gap;
    EXPECT_EQ(plates::isRepeatedWeighing(a, b), c.repeated) << c.name;
  }
}

// One weighing alone: nothing is decided before its deadline; then the closest event of
// [T-300 s, T+60 s] wins.
TEST_F(MatcherTest, AloneWaitsForDeadlineThenTakesClosest) {
  upload::MarkTriggerStarted(true);
  upload::UploadWakeups().WaitFor(nullptr, 0s);  // drop a stale wake-up
  AddWeighing("A", T);
  AddEvent("k-before", T - 100s, "BEFORE1");
  AddEvent("k-near", T + 30s, "NEAR1");
  AddEvent("k-outside", T + 61s, "OUTSIDE1");
  AddEvent("k-close-other-service", T + 1s, "OTHER1", "entry-slot1", "scale-2");

  ASSERT_TRUE(Pass(T + 359s));
  EXPECT_EQ(Row("A"), kOpen);
  EXPECT_FALSE(upload::UploadWakeups().Pending());

  ASSERT_TRUE(Pass(T + 360s));
  EXPECT_EQ(Row("A"), (std::vector<std::string>{"NEAR1", "k-near", "1"}));
  EXPECT_TRUE(Logged("camera license plate assigned (ulid=A, serviceId=scale-1, camera=entry-slot1, "
                     "eventTime=2026-03-05T12:00:30Z, diff=30s)"));
  EXPECT_TRUE(upload::UploadWakeups().Pending()) << "an assigned plate wakes the uploader";
  upload::MarkTriggerStarted(false);
  upload::UploadWakeups().WaitFor(nullptr, 0s);

  // A decision is final: a closer event later changes nothing.
  AddEvent("k-exact", T, "EXACT1");
  ASSERT_TRUE(Pass(T + 400s));
  EXPECT_EQ(Row("A"), (std::vector<std::string>{"NEAR1", "k-near", "1"}));
}

TEST_F(MatcherTest, NothingInWindowFinalizesWithoutMatch) {
  AddWeighing("A", T);
  AddEvent("k-early", T - 301s, "EARLY1");
  ASSERT_TRUE(Pass(T + 360s));
  EXPECT_EQ(Row("A"), kNoPlate);
  EXPECT_TRUE(Logged("camera license plate finalized without match (ulid=A, serviceId=scale-1)"));
  // Claims find their weighing through an index, not a scan of the whole table.
  EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'idx_weighings_ulid'").size(), 1u);
}

// A (T) and B (T+40 s): A's window ends at the midpoint T+20 s, inclusive; B's starts
// strictly after it. A is decided at its stored window end, B at its deadline.
TEST_F(MatcherTest, NeighboursSplitAtMidpoint) {
  AddWeighing("A", T, "1");
  AddWeighing("B", T + 40s, "5");
  AddEvent("k-mid", T + 20s, "MID1");
  AddEvent("k-after", T + 25s, "AFTER1");

  ASSERT_TRUE(Pass(T + 59s));
  EXPECT_EQ(Row("A"), kOpen) << "A waits for its stored window end, not the narrowed one";
  ASSERT_TRUE(Pass(T + 60s));
  EXPECT_EQ(Row("A"), (std::vector<std::string>{"MID1", "k-mid", "1"}));
  EXPECT_EQ(Row("B"), kOpen);
  EXPECT_TRUE(Logged("startExclusive=false, previousUlid=, nextUlid=B, candidateCount=1"));

  ASSERT_TRUE(Pass(T + 399s));
  EXPECT_EQ(Row("B"), kOpen);
  ASSERT_TRUE(Pass(T + 400s));
  EXPECT_EQ(Row("B"), (std::vector<std::string>{"AFTER1", "k-after", "1"}));
  EXPECT_TRUE(Logged("windowStart=2026-03-05T12:00:20Z, windowEnd=2026-03-05T12:01:40Z, startExclusive=true, "
                     "previousUlid=A, nextUlid=, candidateCount=1"));
}

// An event exactly at the midpoint never goes to the later weighing, even when the earlier
// one is already closed without it: a closed neighbour still bounds the window.
TEST_F(MatcherTest, MidpointEventNeverGoesToLaterWeighing) {
  AddWeighing("A", T, "1");
  AddWeighing("B", T + 40s, "5");
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("A", "", "", T));
  AddEvent("k-mid", T + 20s, "MID1");

  ASSERT_TRUE(Pass(T + 400s));
  EXPECT_EQ(Row("B"), kNoPlate);
  EXPECT_EQ(Row("A"), kNoPlate);
}

TEST_F(MatcherTest, CandidateOrder) {
  struct Ev {
    std::string key;
    std::chrono::seconds at;
    std::string camera;
  };
  struct Case {
    const char* name;
    std::vector<Ev> events;
    std::string winner;
  };
  const Case cases[] = {
      {"equal distance: earlier wins", {{"k1", 10s, "entry-slot1"}, {"k2", -10s, "entry-slot1"}}, "k2"},
      {"same time: lower camera label wins", {{"k1", 5s, "exit-slot1"}, {"k2", 5s, "entry-slot1"}}, "k2"},
      {"same camera and time: lower key wins", {{"kb", 5s, "exit-slot1"}, {"ka", 5s, "exit-slot1"}}, "ka"},
      {"closer wins over earlier", {{"k1", -3s, "entry-slot1"}, {"k2", 2s, "exit-slot1"}}, "k2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string ulid = "W" + std::to_string(n);
    std::string service = "svc-" + std::to_string(n++);
    AddWeighing(ulid, T, "1", 100, service);
    for (const auto& e : c.events) AddEvent(e.key + service, T + e.at, "P" + e.key, e.camera, service);
    ASSERT_TRUE(Pass(T + 360s));
    EXPECT_EQ(Row(ulid).at(1), c.winner + service) << c.name;
  }
}

// The closest event already belongs to another weighing: skipped, the next one is taken.
TEST_F(MatcherTest, ClaimedEventIsSkipped) {
  AddWeighing("OTHER", T - 1000s, "1", 100, "scale-0");
  AddEvent("k-taken", T + 1s, "TAKEN1");
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("OTHER", "k-taken", "TAKEN1", T));
  AddWeighing("A", T);
  AddEvent("k-free", T + 5s, "FREE1");

  ASSERT_TRUE(Pass(T + 360s));
  EXPECT_EQ(Row("A"), (std::vector<std::string>{"FREE1", "k-free", "1"}));
  EXPECT_TRUE(Logged("camera license plate candidate skipped (ulid=A, eventKey=k-taken, "
                     "reason=event-already-claimed-or-weighing-finalized)"));
}

// 41 then 42 ten seconds later: the first is closed as superseded and does not narrow the
// second's window. 41 then 43 (or 31 s apart, or weight 0) are two weighings.
TEST_F(MatcherTest, RepeatedWeighing) {
  struct Case {
    const char* name;
    std::string seqB;
    std::chrono::seconds gap;
    double weight;
    std::vector<std::string> a, b;
  };
  const Case cases[] = {
      {"41 then 42", "42", 10s, 100, kNoPlate, {"PLATE1", "k1", "1"}},
      {"41 then 43", "43", 10s, 100, {"PLATE1", "k1", "1"}, kNoPlate},
      {"31 s apart", "42", 31s, 100, {"PLATE1", "k1", "1"}, kNoPlate},
      {"weight 0", "42", 10s, 0, {"PLATE1", "k1", "1"}, kNoPlate},
  };
  for (const auto& c : cases) {
    Query("DELETE FROM weighings; DELETE FROM lpr_events;");
    logs_->Clear();
    AddWeighing("A", T, "41", c.weight);
    AddWeighing("B", T + c.gap, c.seqB, c.weight);
    AddEvent("k1", T + 1s, "PLATE1");

    ASSERT_TRUE(Pass(T + 500s)) << c.name;
    EXPECT_EQ(Row("A"), c.a) << c.name;
    EXPECT_EQ(Row("B"), c.b) << c.name;
    EXPECT_EQ(Logged("camera weighing superseded by repeated request (ulid=A, replacementUlid=B)"), c.seqB == "42" &&
                                                                                                    c.gap == 10s &&
                                                                                                    c.weight > 0)
        << c.name;
  }
}

// Closed neighbours still narrow the window of an open row, also behind a chain of repeated
// requests longer than one lookup reads. Before W: P (T-200 s) and the repeated chain R1..R4
// (T-40 s..T-10 s, sequence 20..23), whose last is repeated by W itself (sequence 24): all
// of R1..R4 are superseded, so W's window starts after the midpoint with P, T-100 s. After W:
// the chain N1..N4 (T+20 s..T+50 s): N4 alone remains, so W's window ends at T+25 s.
TEST_F(MatcherTest, ClosedNeighboursAndRepeatedChainsBoundWindow) {
  auto closed = [&](const std::string& ulid, SysTime t, const std::string& seq, double weight) {
    AddWeighing(ulid, t, seq, weight);
    ASSERT_TRUE(weighings_.TryFinalizeLicensePlate(ulid, "", "", T - 1h));
  };
  closed("P", T - 200s, "10", 50);
  for (int i = 1; i <= 4; ++i) closed("R" + std::to_string(i), T - (50s - 10s * i), std::to_string(19 + i), 100);
  AddWeighing("W", T, "24", 100);
  for (int i = 1; i <= 4; ++i) closed("N" + std::to_string(i), T + 10s + 10s * i, std::to_string(29 + i), 70);
  AddEvent("k-too-early", T - 101s, "EARLY1");
  AddEvent("k-start", T - 99s, "START1");
  AddEvent("k-end", T + 25s, "END1");
  AddEvent("k-too-late", T + 26s, "LATE1");

  ASSERT_TRUE(Pass(T + 59s));
  EXPECT_EQ(Row("W"), kOpen) << "a next row exists: W waits for its stored window end";
  ASSERT_TRUE(Pass(T + 60s));
  EXPECT_TRUE(Logged("camera license plate matching candidates loaded (ulid=W, serviceId=scale-1, "
                     "requestTime=2026-03-05T12:00:00Z, windowStart=2026-03-05T11:58:20Z, "
                     "windowEnd=2026-03-05T12:00:25Z, startExclusive=true, previousUlid=P, nextUlid=N4, "
                     "candidateCount=2)"))
      << logs_->Text();
  EXPECT_EQ(Row("W"), (std::vector<std::string>{"END1", "k-end", "1"}));
}

// An open row repeated by a closed one is superseded; a closed row repeated by an open one
// leaves the open one alone and no longer bounds its window.
TEST_F(MatcherTest, RepeatedAcrossClosedRows) {
  AddWeighing("A", T, "41");
  AddWeighing("B", T + 10s, "42");
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("B", "", "", T + 11s));
  AddWeighing("C", T + 1000s, "50");
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("C", "", "", T + 1001s));
  AddWeighing("D", T + 1010s, "51");
  AddEvent("k-early", T + 1004s, "EARLY1");  // before the C/D midpoint

  ASSERT_TRUE(Pass(T + 2000s));
  EXPECT_EQ(Row("A"), kNoPlate);
  EXPECT_TRUE(Logged("camera weighing superseded by repeated request (ulid=A, replacementUlid=B)"));
  EXPECT_EQ(Row("D"), (std::vector<std::string>{"EARLY1", "k-early", "1"}));
  EXPECT_TRUE(Logged("startExclusive=false, previousUlid=B, nextUlid=, candidateCount=1")) << logs_->Text();
}

// A pass reads the open rows and their nearest neighbours only: finished rows further away,
// here made unreadable, are never touched (a pass over every row would fail on them).
// The debug line still counts every camera row.
TEST_F(MatcherTest, PassDoesNotReadFinishedRowsFarAway) {
  for (int i = 0; i < 20; ++i) {
    std::string u = "OLD" + std::to_string(i);
    AddWeighing(u, T - 1h + 10s * i, std::to_string(2 * i));
    ASSERT_TRUE(weighings_.TryFinalizeLicensePlate(u, "", "", T));
  }
  AddWeighing("OTHER", T, "1", 100, "scale-2");
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("OTHER", "", "", T));
  Query("UPDATE weighings SET LPRFinalizedAt = 'no time' WHERE ULID IN ('OTHER', 'OLD0', 'OLD15')");
  AddWeighing("A", T);
  AddEvent("k1", T + 1s, "PLATE1");

  ASSERT_TRUE(Pass(T + 360s));
  EXPECT_EQ(Row("A"), (std::vector<std::string>{"PLATE1", "k1", "1"}));
  EXPECT_TRUE(Logged("weighingCount=22)")) << logs_->Text();
  EXPECT_TRUE(Logged("previousUlid=OLD19, nextUlid=, candidateCount=1"));
}

// Free events older than the earliest window start go; assigned ones and newer ones stay.
// Without camera rows the bound is now.
TEST_F(MatcherTest, Pruning) {
  AddWeighing("OLD", T - 1000s, "1", 100, "scale-0");  // window from T-1300 s
  AddEvent("k-assigned", T - 1400s, "KEEP1", "entry-slot1", "scale-0");
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("OLD", "k-assigned", "KEEP1", T));
  AddWeighing("A", T);  // still open: its window start still bounds the pruning
  AddEvent("k-free-old", T - 1301s, "GONE1");
  AddEvent("k-free-new", T - 1299s, "STAY1");

  ASSERT_TRUE(Pass(T));
  EXPECT_EQ(EventKeys(), (std::vector<std::string>{"k-assigned", "k-free-new"}));

  Query("DELETE FROM weighings");
  AddEvent("k-future", T + 10s, "FUTURE1");
  ASSERT_TRUE(Pass(T));
  EXPECT_EQ(EventKeys(), (std::vector<std::string>{"k-future"}));
}

// A failing event list ends the pass: the error is returned wrapped, nothing is pruned,
// and the task logs it as a warning. A wake-up runs a pass without waiting for the period.
TEST_F(MatcherTest, DatabaseErrorEndsPassWithoutPruning) {
  AddWeighing("A", T);
  AddEvent("k-old", T - 1000s, "OLD1");
  Query("INSERT INTO lpr_events VALUES ('k-bad', 'scale-1', 'entry-slot1', '2026-03-05 12:00:01 not a time', "
        "'BAD1', 'BAD1', '2026-03-05 12:00:00+00:00')");

  auto st = Pass(T + 360s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("list lpr events for A: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(Row("A"), kOpen);
  EXPECT_EQ(EventKeys(), (std::vector<std::string>{"k-bad", "k-old"}));

  auto ctx = common::Context::WithCancel(common::Context::Background());
  {
    plates::MatcherTask task(ctx, plates::MatcherOptions{1h}, weighings_, events_);
    plates::TriggerLicensePlateMatcher();
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!Logged("camera license plate matching failed: list lpr events for A: ") &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(Logged("camera license plate matching failed: list lpr events for A: "));
  EXPECT_EQ(EventKeys(), (std::vector<std::string>{"k-bad", "k-old"}));
}

}  // namespace
