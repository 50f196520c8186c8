#pragma once
#include <memory>
#include <string>

#include "common/error.h"
#include "store/sqlite.h"

namespace store {

inline constexpr const char* kDefaultDatabasePath = "./weighings.db";

// Opens the process's database (creating the file when missing; tables are made by
// their users' CreateIfNotExists). A failure is logged at fatal level and ends the
// process with exit status 1.
void InitStore(const std::string& path = kDefaultDatabasePath, const DatabaseOptions& opts = {});

// The handle opened by InitStore (null before), shared by all tasks for the process's life.
std::shared_ptr<Database> DB();
// Replaces the process handle (tests, or a caller that opened its own).
void SetDB(std::shared_ptr<Database> db);

// The given handle, else the process handle, else the error "database is not open".
common::Result<std::shared_ptr<Database>> ResolveDB(const std::shared_ptr<Database>& db);

}  // namespace store
