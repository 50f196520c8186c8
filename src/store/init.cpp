/*
 * Keeps the process-wide database handle behind a mutex: InitStore opens and sets it, and DB hands
 * out shared ownership, so a replaced database lives on while a caller still holds it.
 */
#include "store/init.h"

#include <mutex>

#include "logging/log.h"

namespace store {

namespace {
std::mutex handleMu;
std::shared_ptr<Database> handle;
}  // namespace

void InitStore(const std::string& path, const DatabaseOptions& opts) {
  auto db = OpenDatabase(path, opts);
  if (!db) logging::Log().Fatalf("unable to open database {}: {}", path, db.error().Text());
  SetDB(std::move(*db));
}

std::shared_ptr<Database> DB() {
  std::lock_guard lk(handleMu);
  return handle;
}

void SetDB(std::shared_ptr<Database> db) {
  std::lock_guard lk(handleMu);
  handle = std::move(db);
}

// A database passed in wins; the shared handle is only the fallback.
common::Result<std::shared_ptr<Database>> ResolveDB(const std::shared_ptr<Database>& db) {
  if (db) return db;
  auto h = DB();
  if (!h) return common::Fail("database is not open");
  return h;
}

}  // namespace store
