// No weighing's evidence is lost, through the real binary: a core API that is down or
// overloaded uses up no attempt, images written before a stop or a crash are uploaded after
// the restart (and never before the last camera of a weighing has answered), pruning keeps
// what is still to be sent, and a setting that is not UTF-8 disables uploads without
// stopping captures.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/evidence_rig.h"

// Named, so that its helpers do not clash with those of the other files in a unity build.
namespace evidence_e2e {
namespace {

using coresim::Scripted;
using coresim::Service;
using e2e::EvidenceRig;
using e2e::SplitImageFiles;
using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

camsim::Options CameraOptions(const std::string& jpeg, std::chrono::milliseconds delay = 0ms) {
  camsim::Options o;
  o.jpeg = jpeg;
  o.snapshotDelay = delay;
  return o;
}

// A capture whose image is on its row: the ULID, or empty after a test failure.
std::string CaptureStored(EvidenceRig& rig) {
  std::string ulid = rig.Capture("lane-a");
  if (ulid.size() != 26 || !rig.WaitImages(ulid, 1, 10s)) {
    ADD_FAILURE() << "capture " << ulid << " not stored\n" << rig.gw.Describe();
    return "";
  }
  return ulid;
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

const std::string kRunStarted = "camera upload run started";
const std::string kUnavailable = "camera upload paused: core API unavailable";

// Waits until the uploader has started this many runs in all (those before the last are over).
bool WaitForRuns(EvidenceRig& rig, std::size_t runs) {
  return rig.core.WaitFor([&] { return Occurrences(rig.gw.Stderr(), kRunStarted) >= runs; }, 30s);
}

// The images of the weighing that are on disk under their final names.
std::set<std::string> ImagesOnDisk(const EvidenceRig& rig, long long nanos) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(rig.ImagesDir(), ec)) {
    std::string name = e.path().filename().string();
    if (e2e::ImageNameNanos(name) == nanos) out.insert(name);
  }
  return out;
}

// The core API refuses connections (a restart of that service) for longer than three
// attempts with their pauses take, while two weighings with plates wait: nothing is counted
// against them, and once it listens again both are uploaded and their plates updated.
TEST(EvidenceE2E, CoreAPIRefusingConnectionsUsesNoAttemptAndBothWeighingsGetThere) {
  EvidenceRig rig;
  auto plateCamera = [&](const std::string& plate) {
    camsim::Options o;
    camsim::PlateEvent e;
    e.plate = plate;
    e.offset = -300ms;
    o.events = {e};
    return &rig.AddCamera(o);
  };
  auto* a = plateCamera("B AB 123");
  auto* b = plateCamera("HH XY 99");
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", *a, true)) +
                    rig.Service("lane-b", EvidenceRig::Camera("Exit", *b, true)),
                "camera_lpr_window_before_seconds: 2\ncamera_lpr_window_after_seconds: 1\n");
  rig.core.Refuse();
  ASSERT_TRUE(rig.StartGateway());
  const std::string ua = rig.Capture("lane-a"), ub = rig.Capture("lane-b");
  ASSERT_EQ(ua.size(), 26u) << rig.gw.Describe();
  ASSERT_EQ(ub.size(), 26u) << rig.gw.Describe();
  ASSERT_TRUE(rig.WaitImages(ua, 1, 15s) && rig.WaitImages(ub, 1, 15s)) << rig.gw.Describe();

  // Three whole upload runs (the fourth has started) with 200 ms between attempts: enough for
  // a counting uploader to give both weighings up. Each of them met the refused connection.
  const std::size_t runsBefore = Occurrences(rig.gw.Stderr(), kRunStarted);
  const std::size_t pausedBefore = Occurrences(rig.gw.Stderr(), kUnavailable);
  ASSERT_TRUE(WaitForRuns(rig, runsBefore + 4)) << rig.gw.Describe();
  EXPECT_GE(Occurrences(rig.gw.Stderr(), kUnavailable), pausedBefore + 3)
      << "the uploader did not try while the core API was down\n" << rig.gw.Describe();
  for (const auto& u : {ua, ub}) {
    EXPECT_EQ(rig.Column(u, "COALESCE(ImageSendAttempts, 0)"), "0") << u;
    EXPECT_EQ(rig.Column(u, "ImagesSentAt"), "") << u;
  }

  ASSERT_TRUE(rig.core.Listen());
  ASSERT_TRUE(rig.core.WaitFor([&] { return rig.core.Plates().size() == 2; }, 30s)) << rig.gw.Describe();
  ASSERT_EQ(rig.UploadsOf(ua).size(), 1u);
  ASSERT_EQ(rig.UploadsOf(ub).size(), 1u);
  EXPECT_EQ(rig.core.Plates().at(rig.UploadsOf(ua)[0].uploadId), "B AB 123");
  EXPECT_EQ(rig.core.Plates().at(rig.UploadsOf(ub)[0].uploadId), "HH XY 99");
  // The plate update is recorded just after the core API answered it.
  ASSERT_TRUE(rig.core.WaitFor([&] { return rig.Query("SELECT id FROM weighings WHERE LicensePlateSentAt IS NULL").empty(); },
                               10s))
      << rig.gw.Describe();
  for (const auto& u : {ua, ub}) {
    json rows = rig.Query("SELECT COALESCE(ImageSendAttempts, 0) AS a, ImagesSentAt IS NOT NULL AS sent, "
                          "COALESCE(LicensePlateSendAttempts, 0) AS pa, LicensePlateSentAt IS NOT NULL AS psent "
                          "FROM weighings WHERE ULID = '" + u + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (json{{"a", 0}, {"sent", 1}, {"pa", 0}, {"psent", 1}})) << u;
  }
}

// What the core API answers decides whether an attempt is counted: an unavailable service
// (502, 503, 504, 429, on the login or the upload) never, a refusal of the job (500, 422)
// always, with the job given up after three. One gateway run serves the cases in turn.
TEST(EvidenceE2E, UnavailableAnswersCountNoAttemptAndJobFailuresAreAbandonedAfterThree) {
  struct Case {
    const char* what;
    std::vector<std::pair<Service, int>> answers;  // before the normal answers
    bool uploaded;
    int attempts;
  };
  const std::vector<Case> cases = {
      {"login answered 503 twice", {{Service::Login, 503}, {Service::Login, 503}}, true, 0},
      {"four 503 answers", {{Service::Upload, 503}, {Service::Upload, 503}, {Service::Upload, 503}, {Service::Upload, 503}},
       true, 0},
      {"502, 504 and 429", {{Service::Upload, 502}, {Service::Upload, 504}, {Service::Upload, 429}}, true, 0},
      {"one 422, then accepted", {{Service::Upload, 422}}, true, 1},
      {"three 500 answers", {{Service::Upload, 500}, {Service::Upload, 500}, {Service::Upload, 500}}, false, 3},
  };
  EvidenceRig rig;
  auto& cam = rig.AddCamera(CameraOptions("evidence"));
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", cam)));
  for (const auto& [svc, status] : cases[0].answers) rig.core.Script(svc, Scripted{status, "{\"message\":\"busy\"}"});
  ASSERT_TRUE(rig.StartGateway());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    if (i > 0)
      for (const auto& [svc, status] : c.answers) rig.core.Script(svc, Scripted{status, "{\"message\":\"no\"}"});
    const std::string ulid = rig.Capture("lane-a");
    ASSERT_EQ(ulid.size(), 26u) << rig.gw.Describe();
    const std::string attemptsSQL = "COALESCE(ImageSendAttempts, 0)";
    bool settled = rig.core.WaitFor(
        [&] {
          return !rig.UploadsOf(ulid).empty() || rig.Column(ulid, attemptsSQL) == std::to_string(c.attempts);
        },
        30s);
    ASSERT_TRUE(settled) << rig.gw.Describe();
    if (!c.uploaded) {
      // Given up: later runs send nothing more for it.
      auto arrived = rig.core.Arrived(Service::Upload);
      const std::size_t idle = Occurrences(rig.gw.Stderr(), "camera upload run finished: no pending jobs");
      ASSERT_TRUE(rig.core.WaitFor(
          [&] { return Occurrences(rig.gw.Stderr(), "camera upload run finished: no pending jobs") >= idle + 2; }, 10s))
          << rig.gw.Describe();
      EXPECT_EQ(rig.core.Arrived(Service::Upload), arrived);
      EXPECT_EQ(rig.Column(ulid, "ImagesSentAt"), "");
      EXPECT_EQ(rig.Column(ulid, "ImageSendError").rfind("unexpected status 500", 0), 0u)
          << rig.Column(ulid, "ImageSendError");
    } else {
      ASSERT_TRUE(rig.core.WaitFor([&] { return rig.Column(ulid, "ImagesSentAt") != ""; }, 10s)) << rig.gw.Describe();
      EXPECT_EQ(rig.UploadsOf(ulid).size(), 1u);
    }
    EXPECT_TRUE(rig.UploadsOf(ulid).empty() != c.uploaded);
    EXPECT_EQ(rig.Column(ulid, attemptsSQL), std::to_string(c.attempts));
  }
  EXPECT_TRUE(rig.gw.Running()) << rig.gw.Describe();
}

// One fast and one slow camera: nothing is uploaded before the slow one has answered. Cut
// off in between (kill -9, or the SIGINT of a service stop, which still ends at once), the
// fast camera's image is uploaded after the restart under the weighing's ULID; left alone,
// one upload carries both images.
TEST(EvidenceE2E, ImagesWrittenBeforeAStopOrCrashAreUploadedAfterTheRestart) {
  struct Case {
    const char* what;
    int signal;  // 0: the capture runs to its end
    // When stopped, the slow camera (and the gateway's camera time-out) ends long after the
    // bound on the stop below, so that a stop that waits for the cameras cannot pass.
    std::chrono::milliseconds slowDelay;
  } cases[] = {{"no stop", 0, 4s}, {"kill -9", SIGKILL, 20s}, {"SIGINT", SIGINT, 20s}};
  const std::string fastJPEG(64 * 1024, 'f'), slowJPEG(48 * 1024, 's');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EvidenceRig rig;
    auto& fast = rig.AddCamera(CameraOptions(fastJPEG));
    auto& slow = rig.AddCamera(CameraOptions(slowJPEG, c.slowDelay));
    rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Fast", fast) + EvidenceRig::Camera("Slow", slow)),
                  "camera_request_timeout_seconds: 30\n");
    ASSERT_TRUE(rig.StartGateway());
    const std::string ulid = rig.Capture("lane-a");
    ASSERT_EQ(ulid.size(), 26u) << rig.gw.Describe();
    const long long nanos = e2e::DBTimeNanos(rig.Column(ulid, "Datetime"));
    const std::string fastName = "lane-a_fast_slot1_" + std::to_string(nanos) + ".jpg";
    const std::string slowName = "lane-a_slow_slot1_" + std::to_string(nanos) + ".jpg";

    ASSERT_TRUE(rig.core.WaitFor([&] { return ImagesOnDisk(rig, nanos).count(fastName) == 1; }, 10s))
        << rig.gw.Describe();
    // A whole upload run while the slow camera still answers.
    ASSERT_TRUE(WaitForRuns(rig, Occurrences(rig.gw.Stderr(), kRunStarted) + 2)) << rig.gw.Describe();
    ASSERT_EQ(ImagesOnDisk(rig, nanos).count(slowName), 0u) << "the slow camera answered too early";
    EXPECT_EQ(rig.core.Arrived(Service::Upload), 0u) << "uploaded while a camera was still being fetched";

    std::vector<std::string> expected = {fastName, slowName};
    if (c.signal != 0) {
      const auto sent = std::chrono::steady_clock::now();
      rig.gw.Signal(c.signal);
      auto end = rig.gw.WaitExit(10s);
      ASSERT_TRUE(end) << rig.gw.Describe();
      if (c.signal == SIGINT) {
        EXPECT_TRUE(end->exited && end->code == 0) << e2e::DescribeExit(end);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << "SIGINT waited for the cameras";
      }
      EXPECT_EQ(rig.core.Arrived(Service::Upload), 0u);
      expected = {fastName};
      ASSERT_TRUE(rig.StartGateway());
    }
    ASSERT_TRUE(rig.core.WaitFor([&] { return !rig.UploadsOf(ulid).empty(); }, 20s)) << rig.gw.Describe();
    // Once uploaded, the next runs find nothing left.
    ASSERT_TRUE(rig.core.WaitFor([&] { return rig.Column(ulid, "ImagesSentAt") != ""; }, 10s)) << rig.gw.Describe();
    ASSERT_TRUE(WaitForRuns(rig, Occurrences(rig.gw.Stderr(), kRunStarted) + 2)) << rig.gw.Describe();
    auto uploads = rig.UploadsOf(ulid);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(EvidenceRig::ImageNames(uploads[0]), expected);
    for (const auto& p : uploads[0].parts) {
      if (p.name != "images") continue;
      EXPECT_EQ(p.size, p.filename == fastName ? fastJPEG.size() : slowJPEG.size()) << p.filename;
    }
    EXPECT_EQ(SplitImageFiles(rig.Column(ulid, "ImageFiles")), expected);
    EXPECT_NE(rig.Column(ulid, "CameraPhaseEndedAt"), "");
    EXPECT_EQ(rig.Column(ulid, "COALESCE(ImageSendAttempts, 0)"), "0");
  }
}

// weighings_max_rows 3 with more weighings waiting for a core API that is down: all of them
// stay (the last capture prunes after the others waited a while) until the core API has
// them; once sent, the table is pruned again.
TEST(EvidenceE2E, PruningKeepsEveryWeighingPendingUpload) {
  EvidenceRig rig;
  auto& cam = rig.AddCamera(CameraOptions("evidence"));
  // A short plate window: a row whose plate decision is still open also stays.
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", cam)),
                "weighings_max_rows: 3\ncamera_lpr_window_before_seconds: 1\ncamera_lpr_window_after_seconds: 1\n");
  rig.core.Refuse();
  ASSERT_TRUE(rig.StartGateway());
  std::vector<std::string> ulids;
  for (int i = 0; i < 4; ++i) ulids.push_back(CaptureStored(rig));
  // The core API stays down for a few upload runs.
  ASSERT_TRUE(WaitForRuns(rig, Occurrences(rig.gw.Stderr(), kRunStarted) + 3)) << rig.gw.Describe();
  ulids.push_back(CaptureStored(rig));
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(rig.Query("SELECT id FROM weighings").size(), 5u);

  ASSERT_TRUE(rig.core.Listen());
  ASSERT_TRUE(rig.core.WaitFor(
      [&] { return rig.Query("SELECT id FROM weighings WHERE ImagesSentAt IS NULL").empty(); }, 30s))
      << rig.gw.Describe();
  for (const auto& u : ulids) EXPECT_EQ(rig.UploadsOf(u).size(), 1u) << u;

  // A sixth weighing once nothing is pending any more: the rows beyond the limit go.
  ASSERT_TRUE(rig.core.WaitFor(
      [&] { return rig.Query("SELECT id FROM weighings WHERE LPRFinalizedAt IS NULL").empty(); }, 15s))
      << rig.gw.Describe();
  ulids.push_back(rig.Capture("lane-a"));
  ASSERT_EQ(ulids.back().size(), 26u);
  json rows = rig.Query("SELECT ULID FROM weighings ORDER BY id");
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i].value("ULID", ""), ulids[3 + i]);
}

// With uploads off there is nothing to wait for: the limit holds at once.
TEST(EvidenceE2E, PruningWithUploadsDisabledKeepsTheNewestRows) {
  EvidenceRig rig;
  auto& cam = rig.AddCamera(CameraOptions("evidence"));
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", cam)), "weighings_max_rows: 2\n", false);
  ASSERT_TRUE(rig.StartGateway());
  std::vector<std::string> ulids;
  for (int i = 0; i < 3; ++i) ulids.push_back(CaptureStored(rig));
  ASSERT_FALSE(HasFailure());
  json rows = rig.Query("SELECT ULID FROM weighings ORDER BY id");
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0].value("ULID", ""), ulids[1]);
  EXPECT_EQ(rows[1].value("ULID", ""), ulids[2]);
}

// A password saved in Latin-1 in .env: one line names the setting, uploads are off, the
// gateway keeps running and answers captures.
TEST(EvidenceE2E, CoreAPIPasswordNotUTF8InDotenvDisablesUploadsOnly) {
  EvidenceRig rig;
  auto& cam = rig.AddCamera(CameraOptions("evidence"));
  rig.Configure(rig.Service("lane-a", EvidenceRig::Camera("Entry", cam)),
                "core_api_url: " + rig.core.URL() + "\ncore_api_username: gateway\n", false);
  rig.gw.WriteFile(".env", "CORE_API_PASSWORD=s\xe9kret\n");
  ASSERT_TRUE(rig.StartGateway());
  ASSERT_FALSE(CaptureStored(rig).empty());
  // Two ticks of the uploader, each seen by its clean-up taking a left-over image file: an
  // uploader still on would have sent by then.
  for (const char* suffix : {"00000000000000aa", "00000000000000bb"}) {
    const std::string leftOver = std::string(".lane-a_entry_slot1_1.jpg.") + suffix + ".tmp";
    rig.gw.WriteFile("images/" + leftOver, "part");
    fs::last_write_time(rig.ImagesDir() + "/" + leftOver, fs::file_time_type::clock::now() - 60s);
    ASSERT_TRUE(rig.gw.WaitForOutput("camera cleanup removed unfinished image file " + leftOver, 10s))
        << rig.gw.Describe();
  }
  ASSERT_TRUE(rig.gw.Running()) << rig.gw.Describe();
  EXPECT_EQ(rig.Capture("lane-a").size(), 26u) << rig.gw.Describe();

  std::istringstream lines(rig.gw.Output());
  std::vector<std::string> naming;
  for (std::string line; std::getline(lines, line);)
    if (line.find("core_api_password") != std::string::npos) naming.push_back(line);
  ASSERT_EQ(naming.size(), 1u) << rig.gw.Describe();
  EXPECT_NE(naming[0].find("UTF-8"), std::string::npos) << naming[0];
  EXPECT_EQ(rig.gw.Output().find("s\xe9kret"), std::string::npos);
  EXPECT_EQ(rig.gw.Output().find(kRunStarted), std::string::npos) << rig.gw.Describe();
  EXPECT_EQ(rig.core.Requests().size(), 0u);
}

}  // namespace
}  // namespace evidence_e2e
