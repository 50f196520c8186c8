// The whole evidence chain through the real binary: a capture on a scale with a plate camera
// gets its ULID, the snapshot is stored, the plate reading is matched to the weighing, and the
// upload and then the plate update reach the core API.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "camera_sim.h"
#include "core_sim/core_sim.h"
#include "cs_server/server.h"
#include "e2e/evidence_rig.h"
#include "e2e/harness.h"
#include "support/paths.h"
#include "support/text.h"
#include "store/sqlite.h"

namespace chain_e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;


// The servers and the scale simulator come up first because their addresses go into the gateway's
// configuration files, and the database is read last, after the gateway has exited.
TEST(EvidenceChainE2E, CaptureSnapshotPlateUploadAndPlateUpdate) {
  cs::Server cs;
  cs.AnswerCalls(e2e::AcceptingCentralSystem);
  cs.Start();
  coresim::CoreSim core;
  camsim::Options co;
  camsim::PlateEvent plate;
  plate.plate = "B AB 123";
  // Two seconds back lies within the five-second window before the weighing that is configured
  // below, so this reading can be matched.
  plate.offset = -2000ms;
  co.events = {plate};
  co.zoomMoveTime = 100ms;
  camsim::CameraSim cam(co);
  ASSERT_TRUE(cam.Start());

  e2e::Harness scale;
  const std::string scalePort = e2e::StartScaleSim(scale, {"--kind", "rhewa", "--weight", "12.5", "--unit", "t", "--seq", "100"});
  ASSERT_FALSE(scalePort.empty());

  e2e::Harness gw;
  gw.WriteFile("pakto-scale-config.yaml",
               "gateway_identifier: gw-chain\ngateway_password: pw-chain\ncontrol_centre_url: " + cs.URL() +
                   "\ndisable_statusnotification: true\nstorage_path: " + gw.Path("images") +
                   "\ncamera_request_timeout_seconds: 3\ncamera_lpr_window_before_seconds: 5\n"
                   "camera_lpr_window_after_seconds: 2\ncore_api_url: " + core.URL() +
                   "\ncore_api_username: gateway\ncore_api_password: secret\ncamera_upload_interval_seconds: 1\n");
  gw.WriteFile("scale-config.yaml", "services:\n  - identifier: lane-a\n    protocol: tcp\n    type: rhewa\n"
                                    "    ip_address: 127.0.0.1\n    port: \"" + scalePort + "\"\n    cameras:\n"
                                    "      - position: Entry\n        slot: 1\n        vendor: axis\n        base_url: " +
                                        cam.BaseURL() + "\n        licenseplate_enabled: true\n"
                                                        "        optics:\n          magnificationLevel: 3\n");
  // These settings shorten the gateway's pauses, and /bin/true succeeds without doing anything
  // where a date program would run. The first entry names std::pair because the loop cannot deduce
  // an element type from bare braces alone.
  for (auto [k, v] : {std::pair{"QELVO_DATE_PROGRAM", "/bin/true"}, {"QELVO_CONNECT_RETRY_MS", "300"},
                      {"QELVO_WS_RETRY_MIN_MS", "100"}, {"QELVO_WS_RETRY_UNIT_MS", "5"},
                      {"QELVO_LPR_POLL_PAUSE_MS", "200"}, {"QELVO_OPTICS_SETTLE_POLL_MS", "100"},
                      {"QELVO_OPTICS_SETTLE_MIN_MS", "200"}, {"QELVO_OPTICS_SETTLE_TOTAL_MS", "300"},
                      {"QELVO_MATCHER_PERIOD_MS", "200"}})
    gw.SetEnv(k, v);
  gw.Start({"-config-path", gw.Dir()});
  ASSERT_TRUE(gw.WaitForOutput("connected to central system", 30s)) << gw.Describe();

  const json answer = e2e::CallCapture(cs, "chain-1", "lane-a", 20s);
  ASSERT_TRUE(answer.is_array()) << gw.Describe();
  // The payload is the third element of the answer, so the array check has to come before this
  // index.
  const std::string ulid = e2e::ULIDOf(answer[2]);
  ASSERT_EQ(ulid.size(), 26u) << gw.Describe();

  // The plate is decided once the weighing's deadline (window after + before) has passed.
  ASSERT_TRUE(core.WaitFor([&] { return core.Plates().count("up-1") == 1; }, 60s)) << gw.Describe();
  // The wait above has seen this key, so at() cannot throw. The plate is filed under the upload's
  // id, which ties the update to the earlier upload.
  EXPECT_EQ(core.Plates().at("up-1"), "B AB 123");
  auto uploads = core.Uploads();
  // Stops the test here if the count is wrong, since uploads[0] is read next.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].ulid, ulid);
  std::string image, position;
  for (const auto& p : uploads[0].parts) {
    if (p.name == "images") image = p.filename;
    if (p.name == "image_position") position = p.value;
  }
  // The position is configured as "Entry" and arrives in lower case, both in this field and in the
  // image name.
  EXPECT_EQ(position, "entry");
  // regex_match has to cover the whole name: service, position, slot and a run of digits, as in
  // lane-a_entry_slot1_1700000000000000000.jpg.
  EXPECT_TRUE(std::regex_match(image, std::regex(R"(lane-a_entry_slot1_[0-9]+\.jpg)"))) << image;
  EXPECT_NE(gw.Stderr().find("camera license plate assigned (ulid=" + ulid), std::string::npos) << gw.Describe();
  // The answer is recorded after the core API has taken it.
  EXPECT_TRUE(gw.WaitForOutput("camera license plate upload succeeded (id=", 20s)) << gw.Describe();

  // The gateway has to be gone before its database is opened, so that the row read below is final
  // and no other process is writing to it.
  gw.Signal(SIGINT);
  ASSERT_TRUE(gw.WaitExit(20s));
  scale.Signal(SIGTERM);
  scale.WaitExit(5s);
  auto db = store::OpenDatabase(gw.Path("weighings.db"));
  ASSERT_TRUE(db);
  auto s = (*db)->Lock();
  // IS NOT NULL yields 1 or 0, so the last column can be checked as an integer without knowing the
  // time that was stored.
  auto st = s.Prepare("SELECT ImageFiles, LicensePlate, UploadID, LicensePlateSentAt IS NOT NULL FROM weighings "
                      "WHERE ULID = '" + ulid + "'");
  ASSERT_TRUE(st);
  // A failed step and a missing row both become false here, before any column is read.
  ASSERT_TRUE(st->Step().value_or(false));
  // With one camera the column holds a single name, which must equal the file name the core API
  // received.
  EXPECT_EQ(st->Text(0), image);
  EXPECT_EQ(st->Text(1), "B AB 123");
  EXPECT_EQ(st->Text(2), "up-1");
  EXPECT_EQ(st->Int64(3), 1);
  cam.Stop();
  cs.Stop();
}

}  // namespace
}  // namespace chain_e2e
