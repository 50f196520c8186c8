/*
 * Gives each store test its own database file, table objects bound to one shared connection, and a
 * log that can be inspected. SetUp opens the database before it builds the table objects, but
 * creates no tables, so a test can first lay down an older schema through Query. TearDown puts the
 * normal log output back and deletes the directory.
 */
#pragma once
// A database file in a fresh temporary directory, and a second, independent connection
// for looking at what was really written.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"
#include "support/temp_dir.h"
#include "store/lpr_events.h"
#include "store/sqlite.h"
#include "store/weighings.h"

namespace storetest {

inline std::filesystem::path MakeTempDir() { return testsupport::MakeTempDir("qelvo-store"); }
using testsupport::RawQuery;
using testsupport::Rows;
using testsupport::LogCapture;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    db_ = Open();
    ASSERT_NE(db_, nullptr);
    weighings_ = store::Weighings{"weighings", db_};
    events_ = store::LPREvents{"lpr_events", db_};
    logs_ = std::make_shared<LogCapture>();
    // The logger is shared by the whole process, so TearDown has to undo this or later tests would
    // log into this capture.
    logging::Log().SetOutputs({logs_});
  }
  void TearDown() override {
    logging::Log().SetOutputs({logging::StderrOutput()});
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Each call opens a further connection to the same file, for instance with a shorter busy
  // time-out. On failure it records a test failure and returns null, which the caller must expect.
  std::shared_ptr<store::Database> Open(store::DatabaseOptions opts = {}) {
    auto db = store::OpenDatabase(Path(), opts);
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }
  std::string Path() const { return (dir_ / "weighings.db").string(); }
  Rows Query(const std::string& sql) const { return RawQuery(Path(), sql); }

  // A camera row as the capture path stores it: window around t, deadline after it.
  static store::WeighingsItem CameraRow(std::string ulid, std::string service, common::SysTime t, double weight = 100) {
    using namespace std::chrono_literals;
    store::WeighingsItem w;
    w.Datetime = t;
    w.Weight = weight;
    w.ULID = std::move(ulid);
    w.ServiceID = std::move(service);
    w.ServiceType = "rhewa";
    w.SeqNumber = "7";
    // For t = 07:04:09 the window is 06:59:09 to 07:05:09 and the deadline 07:10:09.
    w.LPRWindowStart = t - 300s;
    w.LPRWindowEnd = t + 60s;
    w.LPRFinalizationDeadline = t + 360s;
    return w;
  }

  std::filesystem::path dir_;
  std::shared_ptr<store::Database> db_;
  store::Weighings weighings_;
  store::LPREvents events_;
  std::shared_ptr<LogCapture> logs_;
};

}  // namespace storetest
