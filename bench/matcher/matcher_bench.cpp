// One matcher pass over 10 000 and over 100 000 camera weighing rows (100 of them open and
// ready, 1 000 plate events) beside a bare SQLite scan of the same rows, in the same run;
// prints both and their ratio for each size. A pass reads only the open rows and their
// neighbours, so its cost should not follow the number of rows. The open rows are reopened
// between passes, outside the timing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logging/log.h"
#include "plates/matcher.h"
#include "store/db_time.h"
#include "store/init.h"
#include "store/lpr_events.h"
#include "store/ulid.h"
#include "store/weighings.h"

using namespace std::chrono_literals;
using common::SysTime;

namespace {

constexpr int kOpen = 100;
constexpr int kEvents = 1000;
constexpr int kServices = 10;
const SysTime kBase = common::FromUTC(2026, 3, 5, 0, 0, 0);

struct Fixture {
  int rows;
  int openRows;
  std::string dir, path;
  std::shared_ptr<store::Database> db;
  store::Weighings weighings;
  store::LPREvents events;
  SysTime now;
  std::string openIds;  // "id, id, ..." of the rows reopened before each pass

  Fixture(int n, int o) : rows(n), openRows(o) {
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/qelvo-matcher-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    path = dir + "/weighings.db";
    db = *store::OpenDatabase(path);
    weighings = store::Weighings{"weighings", db};
    events = store::LPREvents{"lpr_events", db};
    (void)weighings.CreateIfNotExists();
    (void)events.CreateIfNotExists();
    Fill();
  }
  ~Fixture() {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  // One transaction for the set-up: row by row it would take a commit per row.
  void Fill() {
    sqlite3* h = nullptr;
    sqlite3_open(path.c_str(), &h);
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO weighings (Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, ImageFiles, "
                       "LPRWindowStart, LPRWindowEnd, LPRFinalizationDeadline, LPRFinalizedAt) "
                       "VALUES (?, ?, ?, ?, 'rhewa', ?, '', ?, ?, ?, ?)",
                       -1, &st, nullptr);
    auto text = [&](int i, const std::string& s) { sqlite3_bind_text(st, i, s.c_str(), -1, SQLITE_TRANSIENT); };
    const int perService = rows / kServices;
    const int openPerService = openRows / kServices;
    SysTime last{};
    for (int s = 0; s < kServices; ++s) {
      for (int i = 0; i < perService; ++i) {
        SysTime t = kBase + std::chrono::seconds(90 * i) + std::chrono::milliseconds(137 * s);
        last = std::max(last, t);
        bool open = i >= perService - openPerService;
        text(1, store::FormatDBTime(t));
        sqlite3_bind_double(st, 2, 1000 + i);
        text(3, store::GenerateULID(t));
        text(4, "scale-" + std::to_string(s));
        text(5, std::to_string(2 * i));  // never "one more": no repeated weighings
        text(6, store::FormatDBTime(t - 300s));
        text(7, store::FormatDBTime(t + 60s));
        text(8, store::FormatDBTime(t + 360s));
        if (open) sqlite3_bind_null(st, 9);
        else text(9, store::FormatDBTime(t + 360s));
        sqlite3_step(st);
        sqlite3_reset(st);
        if (open) openIds += (openIds.empty() ? "" : ", ") + std::to_string(sqlite3_last_insert_rowid(h));
      }
    }
    sqlite3_finalize(st);
    now = last + 1h;
    // Events around the open weighings (most of them) and a few elsewhere.
    sqlite3_prepare_v2(h,
                       "INSERT INTO lpr_events (EventKey, ServiceID, CameraKey, EventTimestamp, LicensePlate, "
                       "NormalizedLicensePlate, FirstSeenAt) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (int e = 0; e < (openRows > 0 ? kEvents : 0); ++e) {
      int s = e % kServices;
      int i = perService - openPerService + (e / kServices) % openPerService;
      if (e % 10 == 9) i = (e * 7) % (perService - openPerService);
      SysTime t = kBase + std::chrono::seconds(90 * i) + std::chrono::milliseconds(137 * s) +
                  std::chrono::seconds((e * 13) % 80 - 40);
      text(1, "ev-" + std::to_string(e));
      text(2, "scale-" + std::to_string(s));
      text(3, e % 2 ? "entry-slot1" : "exit-slot1");
      text(4, store::FormatDBTime(t));
      text(5, "AB" + std::to_string(1000 + e));
      text(6, "AB" + std::to_string(1000 + e));
      text(7, store::FormatDBTime(t));
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }

  void Reopen() {
    auto s = db->Lock();
    (void)s.Exec(
        "UPDATE weighings SET LPRFinalizedAt = NULL, LicensePlate = NULL, LicensePlateEventKey = NULL "
        "WHERE id IN (" + openIds + ")");
  }
};

// One database per size, made on first use and kept for the run.
Fixture& F(int rows, int open = kOpen) {
  static std::map<std::pair<int, int>, std::unique_ptr<Fixture>> all;
  auto& f = all[{rows, open}];
  if (!f) f = std::make_unique<Fixture>(rows, open);
  return *f;
}

bool isOpen(const Fixture& f, const store::WeighingsItem& r) {
  return r.Weight >= 1000 + f.rows / kServices - f.openRows / kServices;
}

void BM_MatcherPass(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    f.Reopen();
    state.ResumeTiming();
    auto st = plates::matchPendingLicensePlates(f.now, f.weighings, f.events);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetLabel(std::to_string(f.rows) + " rows, " + std::to_string(kOpen) + " open, " + std::to_string(kEvents) +
                 " events");
}

// The pass of an idle gateway every matcher period: nothing open, no events, only finished
// rows (none, or as an operator keeps every weighing). Its cost should not grow with them.
void BM_IdlePass(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)), 0);
  for (auto _ : state) {
    auto st = plates::matchPendingLicensePlates(f.now, f.weighings, f.events);
    if (!st) state.SkipWithError(st.error().Text().c_str());
  }
  state.SetLabel(std::to_string(f.rows) + " finished rows");
}

// The matcher's list alone (decoded rows), to tell where a pass spends its time.
void BM_ListLPRWeighings(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = f.weighings.ListLPRWeighings();
    benchmark::DoNotOptimize(rows);
  }
}

void BM_Finalize100(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  auto rows = *f.weighings.ListLPRWeighings();
  std::vector<std::string> open;
  for (const auto& r : rows)
    if (isOpen(f, r)) open.push_back(r.ULID);
  for (auto _ : state) {
    state.PauseTiming();
    f.Reopen();
    state.ResumeTiming();
    for (const auto& u : open) (void)f.weighings.TryFinalizeLicensePlate(u, "", "", f.now);
  }
}

void BM_ListBetween100(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  auto rows = *f.weighings.ListLPRWeighings();
  std::vector<store::WeighingsItem> open;
  for (const auto& r : rows)
    if (isOpen(f, r)) open.push_back(r);
  for (auto _ : state) {
    for (const auto& w : open) benchmark::DoNotOptimize(f.events.ListBetween(w.ServiceID, w.Datetime - 45s, w.Datetime + 45s));
  }
}

void BM_Prune(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  for (auto _ : state) (void)f.events.PruneUnassignedBefore(kBase - 1h, "weighings");
}

// The same rows as the matcher's list, read column by column through the bare C API.
void BM_RawScan(benchmark::State& state) {
  auto& f = F(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto s = f.db->Lock();
    auto st = s.Prepare(
        "SELECT id, Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, COALESCE(LicensePlate, ''), "
        "COALESCE(LicensePlateEventKey, ''), LPRWindowStart, LPRWindowEnd, LPRFinalizationDeadline, LPRFinalizedAt "
        "FROM weighings WHERE LPRWindowStart IS NOT NULL AND LPRWindowEnd IS NOT NULL AND "
        "LPRFinalizationDeadline IS NOT NULL ORDER BY ServiceID, Datetime, id");
    std::size_t bytes = 0;
    while (true) {
      auto row = st->Step();
      if (!row || !*row) break;
      for (int c = 0; c < 13; ++c) bytes += st->Text(c).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        perIter[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
  }
  std::map<std::string, double> perIter;
};

}  // namespace

BENCHMARK(BM_MatcherPass)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdlePass)->Arg(0)->Arg(200000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListLPRWeighings)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Finalize100)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListBetween100)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prune)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  logging::Log().SetLevel(logging::Level::Warn);
  benchmark::Initialize(&argc, argv);
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  for (const char* rows : {"10000", "100000"}) {
    double pass = rep.perIter[std::string("BM_MatcherPass/") + rows], scan = rep.perIter[std::string("BM_RawScan/") + rows];
    if (pass > 0 && scan > 0) {
      std::printf("%s rows: matcher pass %.2f ms, raw scan %.2f ms, ratio %.3f (goal at 100000 rows: <= 0.1)\n", rows,
                  pass * 1e3, scan * 1e3, pass / scan);
    }
  }
  double idleEmpty = rep.perIter["BM_IdlePass/0"], idleFull = rep.perIter["BM_IdlePass/200000"];
  if (idleEmpty > 0 && idleFull > 0) {
    // One pass every 5 s: its share of one core.
    std::printf("idle pass: empty %.3f ms, 200000 finished rows %.3f ms; every 5 s that is %.4f %% and %.4f %% of a core\n",
                idleEmpty * 1e3, idleFull * 1e3, idleEmpty / 5 * 100, idleFull / 5 * 100);
  }
  return 0;
}
