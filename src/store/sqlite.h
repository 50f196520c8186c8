#pragma once
// A thin RAII layer over the SQLite C API: one connection, statements that live only
// inside one operation (the compiled form of the most used ones is kept for the next),
// errors as common::Error values with SQLite's result codes.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/time_text.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store {

// SQLite's result codes of a failed call, reachable through wrapping with Error::As.
struct SQLiteError : common::ErrorDetail {
  SQLiteError(int c, int e) : code(c), extendedCode(e) {}
  int code;          // primary code, e.g. SQLITE_CONSTRAINT (19), SQLITE_BUSY (5)
  int extendedCode;  // e.g. SQLITE_CONSTRAINT_UNIQUE (2067)
};

// Extended result code of a unique-constraint violation.
inline constexpr int kConstraintUnique = 2067;

// True when err (or a cause of it) is SQLite's unique-constraint violation.
bool IsUniqueViolation(const common::Error& err);

struct DatabaseOptions {
  // How long a statement waits for a lock held by another connection.
  std::chrono::milliseconds busyTimeout{5000};
};

class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), inUse_(o.inUse_) {
    o.stmt_ = nullptr;
    o.inUse_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  common::Status Bind(int index, std::nullptr_t);
  common::Status Bind(int index, std::int64_t v);
  common::Status Bind(int index, int v) { return Bind(index, static_cast<std::int64_t>(v)); }
  common::Status Bind(int index, double v);
  common::Status Bind(int index, std::string_view v);
  common::Status Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  common::Status Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  // Times are stored as their database text (see db_time.h).
  common::Status Bind(int index, common::SysTime t);
  template <class T>
  common::Status Bind(int index, const std::optional<T>& v) {
    return v ? Bind(index, *v) : Bind(index, nullptr);
  }

  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... A>
  common::Status BindAll(const A&... args) {
    int i = 0;
    common::Status st;
    ((st = st ? Bind(++i, args) : st), ...);
    return st;
  }

  // true: a row is ready to read; false: the statement has finished.
  common::Result<bool> Step();
  // Runs the statement to its end, ignoring rows.
  common::Status Exec();
  // Ready to run again, with every parameter unbound.
  void Reset();

  bool IsNull(int col) const;
  std::int64_t Int64(int col) const;  // NULL reads as 0
  double Double(int col) const;       // NULL reads as 0
  std::string Text(int col) const;    // NULL reads as ""
  // A DATETIME column: absent when NULL, an error for text that is no time.
  common::Result<std::optional<common::SysTime>> Time(int col) const;
  std::string ColumnName(int col) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* inUse = nullptr) : db_(db), stmt_(stmt), inUse_(inUse) {}
  common::Error lastError(int rc) const;
  common::Status bound(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  // A statement the connection keeps: reset and handed back when done, not finalised.
  bool* inUse_ = nullptr;
};

// The one connection of the process. Every operation of the table objects takes the
// connection's lock for its whole length (see Session), so that a transaction of one
// thread never takes in a statement of another thread sharing the handle.
class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Exclusive use of the connection for one operation. Statements prepared through a
  // session must be destroyed before it (declare the session first).
  class Session {
   public:
    common::Result<Statement> Prepare(std::string_view sql);
    // Runs one statement without parameters, ignoring rows.
    common::Status Exec(std::string_view sql);
    std::int64_t Changes() const;
    std::int64_t LastInsertRowID() const;
    bool InTransaction() const;
    // Hands the connection's cached pages and the allocator's free memory back to the system.
    void ReleaseMemory();

   private:
    friend class Database;
    explicit Session(Database& d) : lock_(d.mu_), owner_(&d), db_(d.db_) {}
    std::unique_lock<std::mutex> lock_;
    Database* owner_;
    sqlite3* db_;
  };

  Session Lock() { return Session(*this); }
  const std::string& Path() const { return path_; }

 private:
  friend common::Result<std::shared_ptr<Database>> OpenDatabase(const std::string&, const DatabaseOptions&);
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  // Called with the session's lock held.
  common::Result<Statement> prepare(std::string_view sql);

  // Compiled statements kept for their next use, most recently used first. Compiling one
  // costs about as much as running a claim of the matcher; the texts are few and fixed.
  struct Kept {
    std::string sql;
    sqlite3_stmt* stmt;
    bool inUse;
  };
  static constexpr size_t kKeptStatements = 64;

  std::mutex mu_;
  sqlite3* db_;
  std::string path_;
  std::list<Kept> kept_;
  std::unordered_map<std::string_view, std::list<Kept>::iterator> keptBySQL_;  // views of Kept::sql
};

// Opens (and creates when missing) the database file. SQLite's durable defaults stay
// as they are: rollback journal, synchronous FULL.
common::Result<std::shared_ptr<Database>> OpenDatabase(const std::string& path, const DatabaseOptions& opts = {});

}  // namespace store
