/*
 * Gives each test its own database in a temporary directory and points process-wide state (store
 * handle, log outputs and level, service config) at test values. SetUp installs these before the
 * test body and TearDown resets them, so tests sharing a process must run one after another. A
 * test passes camera records to SetCameras, which converts them through CameraMap and installs
 * them as the service config.
 */
#pragma once
// A real database file, captured log lines, short timings and a service list to put cameras in.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "cameras/optics.h"
#include "cameras/plate_polling.h"
#include "cameras_plates/camera_fake.h"
#include "configs/service_config.h"
#include "logging/log.h"
#include "store/init.h"
#include "store/sqlite.h"
#include "store/store_fixture.h"
#include "support/log_capture.h"

namespace camtest {

using testsupport::LogCapture;

inline nlohmann::json CameraMap(const configs::CameraConfig& c) {
  // The two magnification keys differ only in case, so they stay separate JSON entries, each fed
  // from its own field.
  return {{"position", c.Position},
          {"slot", c.Slot},
          {"base_url", c.BaseURL},
          {"snapshot_url", c.SnapshotURL},
          {"licenseplate_url", c.LicenseURL},
          {"licenseplate_enabled", c.LicenseOn},
          {"vendor", c.Vendor},
          {"auth", {{"username", c.Auth.Username}, {"password", c.Auth.Password}, {"digest_auth", c.Auth.DigestAuth}}},
          {"optics",
           {{"magnificationLevel", c.Optics.MagnificationLevel},
            {"magnificationlevel", c.Optics.MagnificationLevelLegacy}}}};
}

class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = storetest::MakeTempDir();
    // A failed ASSERT leaves SetUp at once; gtest then skips the test body but still runs
    // TearDown.
    ASSERT_FALSE(dir_.empty());
    auto db = store::OpenDatabase((dir_ / "weighings.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    store::SetDB(*db);
    logs_ = std::make_shared<LogCapture>();
    logging::Log().SetOutputs({logs_});
    logging::Log().SetLevel(logging::Level::Debug);
    optics_.settlePollInterval = 10ms;
    optics_.settleMinimum = 30ms;
    optics_.settleMinimumTotal = 50ms;
    optics_.requestTimeout = 3s;
    polling_.pollPause = 50ms;
    configs::SetServiceConfigInstance({});
  }
  void TearDown() override {
    configs::SetServiceConfigInstance({});
    logging::Log().SetOutputs({logging::StderrOutput()});
    logging::Log().SetLevel(logging::Level::Info);
    // Clear the global handle before its database file is deleted.
    store::SetDB(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Camera keys are process-wide (cache, locks): every test names its cameras anew.
  static std::string Unique(const std::string& position) {
    // One counter serves all positions: "front" then "rear" gives "front1" and "rear2".
    static std::atomic<int> n{0};
    return position + std::to_string(++n);
  }

  // One TCP service per group of cameras, in order.
  static void SetCameras(const std::vector<std::vector<configs::CameraConfig>>& services) {
    configs::ServiceConfig cfg;
    int i = 0;
    for (const auto& cams : services) {
      // Starting from an array keeps "cameras" a list, not null, for an empty group.
      nlohmann::json list = nlohmann::json::array();
      for (const auto& c : cams) list.push_back(CameraMap(c));
      cfg.Services.push_back({{"identifier", fmt::format("svc{}", ++i)},
                              {"protocol", "tcp"},
                              {"ip_address", "127.0.0.1"},
                              {"port", 4001},
                              {"cameras", list}});
    }
    // Replaces the whole config, so cameras from an earlier call are dropped.
    configs::SetServiceConfigInstance(cfg);
  }

  std::string DBPath() const { return (dir_ / "weighings.db").string(); }

  std::filesystem::path dir_;
  std::shared_ptr<LogCapture> logs_;
  // Short timings, handed to every call that takes them.
  cameras::OpticsOptions optics_;
  cameras::PlatePollingOptions polling_;
  // Shared ownership lets several FakeCameras write to one log while the test reads it.
  std::shared_ptr<HitLog> hits_ = std::make_shared<HitLog>();
  common::http::Client client_;
};

}  // namespace camtest
