/*
 * Reads rows from a SQLite file in two ways that share no state: in process through the C API,
 * with values as text, and through the sqlite3 program, whose output is parsed as JSON. The first
 * reports errors to gtest, the second hands the reason back to its caller.
 */
#include "support/sqlite_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>

#include "support/paths.h"

namespace testsupport {

Rows RawQuery(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  Rows rows;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db);
    // A failed open normally still leaves a handle, which must be closed, but only after
    // sqlite3_errmsg has read from it.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  auto cb = [](void* out, int n, char** vals, char**) {
    std::vector<std::string> row;
    for (int i = 0; i < n; ++i) row.push_back(vals[i] != nullptr ? vals[i] : "<null>");
    static_cast<Rows*>(out)->push_back(std::move(row));
    // Any other value would make sqlite3_exec stop with SQLITE_ABORT.
    return 0;
  };
  // Rows delivered before an error stay in the result.
  if (sqlite3_exec(db, sql.c_str(), cb, &rows, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "?");
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return rows;
}

nlohmann::json SqliteJSON(const std::string& db, const std::string& sql, std::string* why) {
  std::string sqlite = OnPath("sqlite3");
  if (sqlite.empty()) {
    *why = "sqlite3 is not on PATH (scripts/install-deps.sh installs it)";
    return nullptr;
  }
  // The gateway may be writing: wait for its lock rather than fail.
  std::string cmd = sqlite + " -readonly -json -cmd '.timeout 5000' '" + db + "' \"" + sql + "\" 2>&1";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) {
    *why = "cannot run sqlite3";
    return nullptr;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Not zero for a failed exit or a signal; the error text is in out because the command merges
  // stderr into stdout.
  if (::pclose(f) != 0) {
    *why = "sqlite3 failed: " + out;
    return nullptr;
  }
  if (out.find_first_not_of(" \r\n") == std::string::npos) return nlohmann::json::array();  // no rows
  auto rows = nlohmann::json::parse(out, nullptr, false);
  if (rows.is_discarded()) {
    *why = "sqlite3 printed no JSON: " + out;
    return nullptr;
  }
  return rows;
}

}  // namespace testsupport
