#pragma once
// Looking at a database file as an operator would: queries on a connection of their own (or
// through the sqlite3 program), independent of the code under test.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

using Rows = std::vector<std::vector<std::string>>;

// Runs sql on its own connection; NULL reads as "<null>". Failures are test failures.
Rows RawQuery(const std::string& path, const std::string& sql);

// The rows of a query through the sqlite3 program on the file opened read-only, as JSON
// objects; null with the reason in *why when the program is missing, fails or prints no JSON.
nlohmann::json SqliteJSON(const std::string& db, const std::string& sql, std::string* why);

}  // namespace testsupport
