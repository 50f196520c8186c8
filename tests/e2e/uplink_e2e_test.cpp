// Evidence through a real site's uplink, through the real binary: an upload that never
// answers in time holds no other back, large images over a slow line are not cut, a login
// that fails for a while costs no attempt, a database that refuses writes repeats no upload
// without bound, hostile camera positions are uploaded, and a weight that is infinite once
// converted is never accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/evidence_rig.h"

namespace uplink_e2e {
namespace {

using coresim::Scripted;
using coresim::Service;
using e2e::EvidenceRig;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

bool Sent(EvidenceRig& rig, const std::string& ulid) { return rig.Column(ulid, "ImagesSentAt") != ""; }

// One weighing's upload never gets its answer in time; two later ones are uploaded and get
// their plates all the same. The slow one's cut-offs count once others got through, and it
// is sent once the core API answers it in time.
TEST(UplinkE2E, AnUploadThatNeverAnswersInTimeHoldsNoOtherBack) {
  EvidenceRig rig;
  camsim::Options co;
  camsim::PlateEvent e;
  e.plate = "B AB 123";
  e.offset = -300ms;
  co.events = {e};
  auto& cam = rig.AddCamera(co);
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", cam, true)),
                "camera_lpr_window_before_seconds: 1\ncamera_lpr_window_after_seconds: 1\n");
  ASSERT_TRUE(rig.StartGateway());

  const std::string slow = rig.Capture("lane-a");
  ASSERT_EQ(slow.size(), 26u) << rig.gw.Describe();
  rig.core.DelayULID(slow, 60s);
  ASSERT_TRUE(rig.core.WaitFor([&] { return rig.gw.Stderr().find("camera upload request cut off") != std::string::npos; },
                               30s))
      << rig.gw.Describe();
  std::this_thread::sleep_for(2500ms);  // plate windows of one weighing each
  const std::string b = rig.Capture("lane-a");
  std::this_thread::sleep_for(2500ms);
  const std::string c = rig.Capture("lane-a");
  ASSERT_EQ(b.size(), 26u);
  ASSERT_EQ(c.size(), 26u);

  ASSERT_TRUE(rig.core.WaitFor(
      [&] { return rig.Column(b, "LicensePlateSentAt") != "" && rig.Column(c, "LicensePlateSentAt") != ""; }, 60s))
      << rig.gw.Describe();
  for (const auto& u : {b, c}) {
    EXPECT_EQ(rig.Column(u, "COALESCE(ImageSendAttempts, 0)"), "0") << u;
    EXPECT_EQ(rig.Column(u, "LicensePlate"), "B AB 123") << u;
  }
  EXPECT_FALSE(Sent(rig, slow));
  EXPECT_NE(rig.Column(slow, "COALESCE(ImageSendAttempts, 0)"), "0") << rig.gw.Describe();

  rig.core.DelayULID(slow, 0ms);
  ASSERT_TRUE(rig.core.WaitFor([&] { return Sent(rig, slow) || rig.Column(slow, "ImageSendAttempts") == "3"; }, 30s))
      << rig.gw.Describe();
}

// Three 2 MB images read by the core API at 64 kB/s, with camera_upload_timeout_seconds 2:
// each upload takes half a minute, and each is uploaded, whole and counted nowhere as a
// failure.
TEST(UplinkE2E, LargeImagesOverASlowLineAreUploaded) {
  EvidenceRig rig(64 * 1024);
  std::string jpeg(2 << 20, '\0');
  for (std::size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>((i * 131) % 251);
  camsim::Options co;
  co.jpeg = jpeg;
  auto& cam = rig.AddCamera(co);
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", cam)));
  ASSERT_TRUE(rig.StartGateway());
  std::vector<std::string> ulids;
  for (int i = 0; i < 3; ++i) {
    ulids.push_back(rig.Capture("lane-a"));
    ASSERT_EQ(ulids.back().size(), 26u) << rig.gw.Describe();
  }
  ASSERT_TRUE(rig.core.WaitFor(
      [&] {
        for (const auto& u : ulids)
          if (!Sent(rig, u)) return false;
        return true;
      },
      240s))
      << rig.gw.Describe();
  for (const auto& u : ulids) {
    EXPECT_EQ(rig.Column(u, "COALESCE(ImageSendAttempts, 0)"), "0") << u;
    auto ups = rig.UploadsOf(u);
    ASSERT_EQ(ups.size(), 1u) << u;
    for (const auto& p : ups[0].parts) {
      if (p.name != "images") continue;
      std::ifstream in(p.storedPath, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(got == jpeg) << u << ": " << got.size() << " bytes";
    }
  }
  EXPECT_EQ(Occurrences(rig.gw.Stderr(), "camera upload request cut off"), 0u);
}

// The login answers 500, then a maintenance page, then 401, for several runs while two
// weighings wait: no attempt is counted, each run says why, and both are uploaded after.
TEST(UplinkE2E, LoginTroubleCostsNoAttempt) {
  EvidenceRig rig;
  auto& cam = rig.AddCamera({});
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", cam)));
  rig.core.Script(Service::Login, Scripted{500, "maintenance", "text/plain"}, 3);
  rig.core.Script(Service::Login, Scripted{200, "<html>down for maintenance</html>", "text/html"}, 3);
  rig.core.Script(Service::Login, Scripted{401, R"({"message":"invalid credentials"})"}, 3);
  ASSERT_TRUE(rig.StartGateway());
  const std::string a = rig.Capture("lane-a"), b = rig.Capture("lane-a");
  ASSERT_EQ(a.size(), 26u);
  ASSERT_EQ(b.size(), 26u);
  ASSERT_TRUE(rig.core.WaitFor([&] { return Sent(rig, a) && Sent(rig, b); }, 60s)) << rig.gw.Describe();
  for (const auto& u : {a, b}) EXPECT_EQ(rig.Column(u, "COALESCE(ImageSendAttempts, 0)"), "0") << u;
  const std::string err = rig.gw.Stderr();
  EXPECT_GE(Occurrences(err, "camera upload paused: core API login failed: auth login unexpected status 500"), 1u);
  EXPECT_GE(Occurrences(err, "camera upload paused: core API login failed: auth login decode failed"), 1u);
  EXPECT_GE(Occurrences(err, "camera upload paused: core API login failed: auth login unexpected status 401"), 1u);
  EXPECT_EQ(rig.core.Count(Service::Login), 10u);
}

// The database stops taking writes (its directory made immutable: root passes file modes)
// while a weighing waits: every run sends it at most once, and once writes work again it is
// marked sent.
TEST(UplinkE2E, DatabaseRefusingWritesRepeatsNoUploadWithoutBound) {
  EvidenceRig rig;
  auto& cam = rig.AddCamera({});
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", cam)));
  rig.core.Refuse();
  ASSERT_TRUE(rig.StartGateway());
  const std::string u = rig.Capture("lane-a");
  ASSERT_EQ(u.size(), 26u);
  ASSERT_TRUE(rig.WaitImages(u, 1, 15s)) << rig.gw.Describe();
  ASSERT_TRUE(rig.core.WaitFor([&] { return rig.Column(u, "CameraPhaseEndedAt") != ""; }, 15s));

  const std::string dir = rig.gw.Dir();
  if (std::system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "chattr +i failed on " << dir;
    GTEST_SKIP() << "this file system cannot make " << dir << " immutable";
  }
  struct Unfreeze {
    std::string dir;
    ~Unfreeze() { (void)std::system(("chattr -i '" + dir + "'").c_str()); }
  } unfreeze{dir};
  const std::size_t runsBefore = Occurrences(rig.gw.Stderr(), "camera upload run started");
  ASSERT_TRUE(rig.core.Listen());
  // Several runs against a reachable core API, counted rather than waited out.
  ASSERT_TRUE(rig.core.WaitFor(
      [&] { return Occurrences(rig.gw.Stderr(), "camera upload run started") >= runsBefore + 4; }, 30s))
      << rig.gw.Describe();
  const std::size_t runs = Occurrences(rig.gw.Stderr(), "camera upload run started") - runsBefore;
  const std::size_t uploads = rig.UploadsOf(u).size();
  EXPECT_GE(uploads, 1u) << rig.gw.Describe();
  EXPECT_LE(uploads, runs + 1) << rig.gw.Describe();
  EXPECT_LE(uploads, 8u) << rig.gw.Describe();
  EXPECT_EQ(rig.Column(u, "ImagesSentAt"), "");
  EXPECT_EQ(rig.Column(u, "COALESCE(ImageSendAttempts, 0)"), "0");

  (void)std::system(("chattr -i '" + dir + "'").c_str());
  ASSERT_TRUE(rig.core.WaitFor([&] { return Sent(rig, u); }, 20s)) << rig.gw.Describe();
  EXPECT_EQ(rig.Column(u, "COALESCE(ImageSendAttempts, 0)"), "0");
}

// A camera position with double quotes gives an image name the uploader sends.
TEST(UplinkE2E, QuotedCameraPositionIsUploaded) {
  EvidenceRig rig;
  auto& cam = rig.AddCamera({});
  std::string entry = EvidenceRig::Camera("'gate \"b\"'", cam);
  rig.Configure(rig.Service("lane-a", entry));
  ASSERT_TRUE(rig.StartGateway());
  const std::string u = rig.Capture("lane-a");
  ASSERT_EQ(u.size(), 26u) << rig.gw.Describe();
  ASSERT_TRUE(rig.core.WaitFor([&] { return Sent(rig, u); }, 30s)) << rig.gw.Describe();
  auto ups = rig.UploadsOf(u);
  ASSERT_EQ(ups.size(), 1u);
  auto names = EvidenceRig::ImageNames(ups[0]);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("lane-a_gate -b-_slot1_", 0), 0u) << names[0];
  EXPECT_EQ(rig.Column(u, "COALESCE(ImageSendAttempts, 0)"), "0");
}

// A weight that only becomes infinite in the unit conversion: 1e306 t. Never "Accepted",
// never a weight on the wire. (The RLWS and Systec frames cannot carry such a number; the
// OPC UA drivers meet the same check in the drivers' tests.)
TEST(UplinkE2E, WeightInfiniteAfterConversionIsNeverAccepted) {
  EvidenceRig rig;
  e2e::Harness rhewa;
  const std::string rhewaPort = e2e::StartScaleSim(rhewa, {"--kind", "rhewa", "--weight", "1e306", "--unit", "t"});
  rig.Configure("  - identifier: huge-rhewa\n    protocol: tcp\n    type: rhewa\n    ip_address: 127.0.0.1\n    port: \"" +
                    rhewaPort + "\"\n",
                "", false);
  ASSERT_TRUE(rig.StartGateway());
  json answer = rig.CaptureAnswer("huge-rhewa");
  ASSERT_TRUE(answer.is_object()) << answer.dump() << rig.gw.Describe();
  EXPECT_EQ(answer.value("status", ""), "Error") << answer.dump();
  EXPECT_TRUE(answer.value("processValue", json()).is_null()) << answer.dump();
  EXPECT_NE(rig.gw.Stderr().find("weight \\\"inf\\\" of service huge-rhewa is not a number"), std::string::npos)
      << rig.gw.Describe();
  rhewa.Stop(SIGTERM);
}

}  // namespace
}  // namespace uplink_e2e
