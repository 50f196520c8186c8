// The uploader and the plate matcher through the real binary: why uploads are off, and no
// loss across a crash — a weighing pending in weighings.db when the gateway is killed gets
// its plate and is uploaded once, plate update included, after the restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core_sim/core_sim.h"
#include "e2e/harness.h"
#include "store/lpr_events.h"
#include "store/sqlite.h"
#include "store/weighings.h"

namespace upload_e2e {
namespace {

using namespace std::chrono_literals;
using coresim::Service;
using e2e::Harness;

constexpr auto kStartTimeout = 30s;

TEST(UploadE2E, DisabledSaysWhy) {
  struct Case {
    std::string config;
    const char* line;
  } cases[] = {
      {"storage_path: images\n", "camera upload disabled (core_api_url not set)"},
      {"core_api_url: http://127.0.0.1:9/\ncore_api_username: gw\n",
       "camera upload disabled (core_api_username/core_api_password not set)"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.WriteFile("pakto-scale-config.yaml", c.config);
    h.Start({"-gen-cert=false"});
    EXPECT_TRUE(h.WaitForOutput(c.line, kStartTimeout, Harness::Stream::Err)) << h.Describe();
    h.Signal(SIGINT);
    auto s = h.WaitExit(20s);
    ASSERT_TRUE(s && s->exited) << h.Describe();
  }
}

TEST(UploadE2E, PendingJobSurvivesKillAndIsUploadedOnce) {
  coresim::CoreSim sim;
  Harness h;
  h.WriteFile("pakto-scale-config.yaml",
              "storage_path: images\n"
              "core_api_url: " + sim.URL() + "/\n"
              "core_api_username: gateway\n"
              "core_api_password: secret\n"
              "camera_upload_interval_seconds: 1\n");
  // What a capture leaves behind before its upload: the row with its plate window (closed
  // by now), its image file, and a plate reading in the window.
  const std::string ulid = "01JE2EKILL9000000000000000";
  const std::string image = "scale-1_entry_slot1_1772694249000000000.jpg";
  std::filesystem::create_directories(h.Path("images"));
  h.WriteFile("images/" + image, "\xff\xd8 evidence \xff\xd9");
  {
    auto db = store::OpenDatabase(h.Path("weighings.db"));
    ASSERT_TRUE(db) << db.error().Text();
    store::Weighings w{"weighings", *db};
    ASSERT_TRUE(w.CreateIfNotExists());
    store::WeighingsItem item;
    item.Datetime = common::Now() - 10min;
    item.LPRWindowStart = item.Datetime - 300s;
    item.LPRWindowEnd = item.Datetime + 60s;
    item.LPRFinalizationDeadline = item.Datetime + 360s;
    item.Weight = 12.5;
    item.ULID = ulid;
    item.ServiceID = "scale-1";
    item.ServiceType = "rhewa";
    item.SeqNumber = "41";
    item.ImageFiles = {image};
    ASSERT_TRUE(w.InsertOne(item));
    store::LPREvents ev{"lpr_events", *db};
    ASSERT_TRUE(ev.CreateIfNotExists());
    ASSERT_TRUE(ev.InsertIfAbsent({"ev-1", "scale-1", "entry-slot1", item.Datetime + 2s, "AB 123", "AB123", {}}));
  }
  h.SetEnv("QELVO_MATCHER_PERIOD_MS", "200");

  // The first run's login hangs; the gateway dies there, before the upload.
  sim.Script(Service::Login, coresim::Scripted{200, "", "application/json", 120s, true});
  h.Start({"-gen-cert=false"});
  ASSERT_TRUE(sim.WaitFor([&] { return sim.Arrived(Service::Login) == 1; }, 60s)) << h.Describe();
  h.Kill();
  EXPECT_EQ(sim.Arrived(Service::Upload), 0u);

  h.Start({"-gen-cert=false"});
  ASSERT_TRUE(sim.WaitFor([&] { return sim.Plates().count("up-1") == 1; }, 60s)) << h.Describe();
  EXPECT_EQ(sim.Plates().at("up-1"), "AB 123");
  ASSERT_TRUE(h.WaitForOutput("camera upload succeeded (id=1, ulid=" + ulid + ")", 30s, Harness::Stream::Err))
      << h.Describe();
  // Later runs find nothing left to send.
  std::string err = h.Stderr();
  auto pos = err.find("camera upload succeeded");
  ASSERT_TRUE(sim.WaitFor([&] { return h.Stderr().find("camera upload run finished: no pending jobs", pos) !=
                                       std::string::npos; },
                          30s))
      << h.Describe();
  h.Signal(SIGINT);
  ASSERT_TRUE(h.WaitExit(20s)) << h.Describe();

  auto uploads = sim.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].ulid, ulid);
  EXPECT_FALSE(uploads[0].duplicate);
  std::size_t files = 0;
  for (const auto& p : uploads[0].parts) files += p.filename == image ? 1 : 0;
  EXPECT_EQ(files, 1u);

  auto db = store::OpenDatabase(h.Path("weighings.db"));
  ASSERT_TRUE(db);
  auto s = (*db)->Lock();
  auto st = s.Prepare(
      "SELECT ImagesSentAt IS NOT NULL, COALESCE(ImageSendAttempts, 0), UploadID, LicensePlate, "
      "LicensePlateSentAt IS NOT NULL FROM weighings");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Step().value_or(false));
  EXPECT_EQ(st->Int64(0), 1);
  EXPECT_EQ(st->Int64(1), 0);
  EXPECT_EQ(st->Text(2), "up-1");
  EXPECT_EQ(st->Text(3), "AB 123");
  EXPECT_EQ(st->Int64(4), 1);
  EXPECT_EQ(sim.Count(Service::Plate), 1u);
}

}  // namespace
}  // namespace upload_e2e
