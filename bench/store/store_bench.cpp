// In-process costs of the database: the sequence row a capture writes and reads back,
// against the same insert through the bare SQLite API (same file system, same durable
// settings), the matcher's list of camera rows, and ULID generation.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/db_time.h"
#include "store/ulid.h"
#include "store/weighings.h"

namespace {

// A fresh database directory beside the working directory's file system (a real disk,
// so commits pay for their sync as on the box). BENCH_DB_DIR overrides.
std::filesystem::path tempDir() {
  const char* base = getenv("BENCH_DB_DIR");
  // mkdtemp overwrites the six trailing X characters in place, so the template has to be a
  // writable string; after the call tmpl holds the name of the directory actually created.
  std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/qelvo-store-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void BM_SequenceRow(benchmark::State& state) {
  auto dir = tempDir();
  auto db = store::OpenDatabase((dir / "weighings.db").string());
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  store::Weighings w{"weighings", *db};
  (void)w.CreateIfNotExists();
  // Opening the database and creating the table happen before this loop, so they are not timed.
  // Each pass adds one more row to the same table.
  for (auto _ : state) {
    store::WeighingsItem item;
    item.Weight = 1234.5;
    item.ServiceID = "scale-1";
    item.ServiceType = "systec_toledo";
    auto id = w.InsertOne(item);
    auto last = w.GetLastRecordByService("systec_toledo", "scale-1");
    // Three separate failures are caught here: the insert failed, the query failed, or the query
    // succeeded but found no row.
    if (!id || !last || !*last) state.SkipWithError("insert or read-back failed");
    benchmark::DoNotOptimize(last);
  }
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SequenceRow)->Unit(benchmark::kMicrosecond);

// The same transaction and read-back through sqlite3 directly: the floor for the above.
void BM_SequenceRowBareSQLite(benchmark::State& state) {
  auto dir = tempDir();
  sqlite3* db = nullptr;
  sqlite3_open((dir / "weighings.db").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE w (id INTEGER PRIMARY KEY AUTOINCREMENT, Datetime DATETIME NOT NULL, "
               "Weight FLOAT NOT NULL, ULID TEXT NOT NULL, ServiceID TEXT, ServiceType TEXT)",
               nullptr, nullptr, nullptr);
  for (auto _ : state) {
    // IMMEDIATE takes the write lock at once instead of at the first write.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO w (Datetime, Weight, ULID, ServiceID, ServiceType) VALUES (?, ?, ?, ?, ?)",
                       -1, &ins, nullptr);
    auto now = common::Now();
    auto when = store::FormatDBTime(now);
    auto ulid = store::GenerateULID(now);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text; the literals below live for the
    // whole program, so SQLITE_STATIC spares them that copy.
    sqlite3_bind_text(ins, 1, when.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 2, 1234.5);
    sqlite3_bind_text(ins, 3, ulid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 4, "scale-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, "systec_toledo", -1, SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* sel = nullptr;
    // id is the rowid, so descending order walks the table from its newest row. Every row here has
    // the same service, so the first one visited matches and the missing index on the service
    // columns costs nothing.
    sqlite3_prepare_v2(db, "SELECT id, Datetime, Weight, ULID FROM w WHERE ServiceType = ? AND ServiceID = ? "
                       "ORDER BY id DESC LIMIT 1", -1, &sel, nullptr);
    sqlite3_bind_text(sel, 1, "systec_toledo", -1, SQLITE_STATIC);
    sqlite3_bind_text(sel, 2, "scale-1", -1, SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(sel));
    // Both statements must be finalized in each pass, since sqlite3_close refuses to close a
    // connection that still has open ones.
    sqlite3_finalize(sel);
  }
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SequenceRowBareSQLite)->Unit(benchmark::kMicrosecond);

// One matcher pass reads every camera row.
void BM_ListLPRWeighings(benchmark::State& state) {
  using namespace std::chrono_literals;
  auto dir = tempDir();
  auto db = store::OpenDatabase((dir / "weighings.db").string());
  if (!db) {
    state.SkipWithError(db.error().Text().c_str());
    return;
  }
  store::Weighings w{"weighings", *db};
  (void)w.CreateIfNotExists();
  {
    // One transaction spans the whole fill, so 1000 rows cost one commit rather than 1000. The
    // block ends this lock's scope before the loop below takes its own for each row.
    auto s = (*db)->Lock();
    (void)s.Exec("BEGIN");
  }
  auto t = common::Now();
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto s = (*db)->Lock();
    auto st = s.Prepare("INSERT INTO weighings (Datetime, Weight, ULID, ServiceID, LPRWindowStart, LPRWindowEnd, "
                        "LPRFinalizationDeadline) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Rows are one second apart. For i = 5 the row belongs to scale-1, its window runs from t-295s
    // to t+65s and its deadline is t+365s.
    auto at = t + std::chrono::seconds(i);
    (void)st->BindAll(at, 100.0, store::GenerateULID(at), "scale-" + std::to_string(i % 4), at - 300s, at + 60s,
                      at + 360s);
    (void)st->Exec();
  }
  {
    auto s = (*db)->Lock();
    (void)s.Exec("COMMIT");
  }
  for (auto _ : state) {
    auto rows = w.ListLPRWeighings();
    // The directory is new, so the list must hold exactly the rows inserted above; a different
    // count means the query left some out.
    if (!rows || rows->size() != static_cast<size_t>(state.range(0))) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
  // Counts rows rather than passes, which makes the rates of the 100 and 1000 row runs comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
  db->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListLPRWeighings)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_GenerateULID(benchmark::State& state) {
  // The time is read once outside the loop, so the clock call is not measured and every ULID is
  // generated for the same instant.
  auto t = common::Now();
  for (auto _ : state) benchmark::DoNotOptimize(store::GenerateULID(t));
}
BENCHMARK(BM_GenerateULID);

}  // namespace
