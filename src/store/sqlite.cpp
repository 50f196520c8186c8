/*
 * Wraps one SQLite connection and its statements, turning result codes into common::Error values.
 * A caller locks the Database, prepares through the Session, binds, steps and reads columns, then
 * lets the Statement go before the Session. Compiled statements stay in a bounded cache shared by
 * successive sessions; the session lock guards it, and an in-use flag marks those handed out.
 * Destroying a Statement returns a kept one to the cache and finalises any other.
 */
#include "store/sqlite.h"

#include <malloc.h>
#include <sqlite3.h>

#include "store/db_time.h"

namespace store {

namespace {

// Must run before any other call on the connection, which could replace its error state. With rc
// 19 and extended code 2067, both have the low byte 19, so 2067 is kept; if the low bytes differ,
// the connection's code belongs to something else and rc is used for both.
common::Error sqliteError(sqlite3* db, int rc) {
  int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // The connection reports extended codes; keep whichever is more specific.
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return common::Error::WithDetail(std::move(text), SQLiteError(rc & 0xff, ext));
}

}  // namespace

// Compares the extended code, since primary code 19 covers every kind of constraint. A primary-key
// clash has an extended code of its own and gives false.
bool IsUniqueViolation(const common::Error& err) {
  const auto* d = err.As<SQLiteError>();
  return d != nullptr && d->extendedCode == kConstraintUnique;
}

// --- Statement ---

Statement::~Statement() {
  // A moved-from statement owns nothing.
  if (stmt_ == nullptr) return;
  // Resetting ends a half-read query, which would otherwise keep its read lock on the database.
  // The flag is cleared last, once the statement is fit for its next user.
  if (inUse_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
    return;
  }
  sqlite3_finalize(stmt_);
}

common::Error Statement::lastError(int rc) const { return sqliteError(db_, rc); }

common::Status Statement::bound(int rc) const {
  if (rc != SQLITE_OK) return common::Fail(lastError(rc));
  return common::Ok();
}

common::Status Statement::Bind(int index, std::nullptr_t) { return bound(sqlite3_bind_null(stmt_, index)); }
common::Status Statement::Bind(int index, std::int64_t v) { return bound(sqlite3_bind_int64(stmt_, index, v)); }
common::Status Statement::Bind(int index, double v) { return bound(sqlite3_bind_double(stmt_, index, v)); }
common::Status Statement::Bind(int index, std::string_view v) {
  // An empty view may carry a null pointer, which SQLite would store as NULL.
  const char* p = v.data() != nullptr ? v.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text need not live until
  // the statement is stepped.
  return bound(sqlite3_bind_text64(stmt_, index, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
common::Status Statement::Bind(int index, common::SysTime t) { return Bind(index, FormatDBTime(t)); }

common::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::Fail(lastError(rc));
}

common::Status Statement::Exec() {
  for (;;) {
    auto r = Step();
    if (!r) return common::Fail(r.error());
    if (!*r) return common::Ok();
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::Int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::Text(int col) const {
  // The text is fetched before its length, because the fetch may convert the value and so change
  // its byte count. Using that length keeps any embedded zero bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? n : "";
}

common::Result<std::optional<common::SysTime>> Statement::Time(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_NULL:
      return std::nullopt;
    // SQLite's other date forms, as other tools may write them: Unix seconds, Julian days.
    case SQLITE_INTEGER:
      return common::SysTime{std::chrono::seconds(Int64(col))};
    case SQLITE_FLOAT:
      // 2440587.5 is the Julian day of the Unix epoch: 2440588.5 is one day later and gives 86400
      // seconds.
      return common::SysTime{std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>((Double(col) - 2440587.5) * 86400.0))};
    default: {
      auto t = ParseDBTime(Text(col));
      if (!t) return common::Fail(common::Error::Wrap(fmt::format("column {}", ColumnName(col)), t.error()));
      return *t;
    }
  }
}

// --- Database ---

Database::~Database() {
  // Nothing outlives an operation, so the connection closes cleanly.
  for (auto& k : kept_) sqlite3_finalize(k.stmt);
  sqlite3_close_v2(db_);
}

common::Result<Statement> Database::Session::Prepare(std::string_view sql) { return owner_->prepare(sql); }

// Looks the text up byte for byte, so the same query spaced differently is a separate entry. An
// idle match is reused; otherwise the text is compiled, and kept only if it has no entry yet and
// there is room.
common::Result<Statement> Database::prepare(std::string_view sql) {
  auto it = keptBySQL_.find(sql);
  // One operation may run the same text twice at once: the second gets a statement of its own.
  if (it != keptBySQL_.end() && !it->second->inUse) {
    auto k = it->second;
    // Moving the list node leaves iterators and addresses valid, so the map entry and the flag
    // pointer still hold.
    kept_.splice(kept_.begin(), kept_, k);
    k->inUse = true;
    return Statement(db_, k->stmt, &k->inUse);
  }
  if (it == keptBySQL_.end() && kept_.size() >= kKeptStatements) {
    // Room for the new text: the least recently used statement that is not running goes.
    for (auto k = kept_.end(); k != kept_.begin();) {
      if ((--k)->inUse) continue;
      // The map entry goes first, as its key is a view of the string inside the node.
      keptBySQL_.erase(k->sql);
      sqlite3_finalize(k->stmt);
      kept_.erase(k);
      break;
    }
  }
  // False when this text is already kept but running, or when all 64 kept statements are in use
  // and none could be evicted. The statement is then finalised after this one use.
  const bool keep = it == keptBySQL_.end() && kept_.size() < kKeptStatements;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    auto err = sqliteError(db_, rc);
    sqlite3_finalize(stmt);
    return common::Fail(std::move(err));
  }
  if (!keep || stmt == nullptr) return Statement(db_, stmt);  // null: the text holds no statement
  kept_.push_front(Kept{std::string(sql), stmt, true});
  // The key must view the node's own string, since the caller's sql may be gone after this call.
  keptBySQL_.emplace(kept_.front().sql, kept_.begin());
  return Statement(db_, stmt, &kept_.front().inUse);
}

common::Status Database::Session::Exec(std::string_view sql) {
  auto st = Prepare(sql);
  if (!st) return common::Fail(st.error());
  return st->Exec();
}

// Describes the connection's latest change, so read it in the same session as the statement it
// concerns.
std::int64_t Database::Session::Changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::Session::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
bool Database::Session::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::Session::ReleaseMemory() {
  // Pages are freed first, so that the trim has that memory to give back.
  sqlite3_db_release_memory(db_);
  ::malloc_trim(0);
}

common::Result<std::shared_ptr<Database>> OpenDatabase(const std::string& path, const DatabaseOptions& opts) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // A failed open usually still yields a handle, which must be closed, but only after its message
  // has been read.
  if (rc != SQLITE_OK) {
    auto err = sqliteError(db, rc);
    sqlite3_close_v2(db);
    return common::Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(opts.busyTimeout.count()));
  return std::shared_ptr<Database>(new Database(db, path));
}

}  // namespace store
