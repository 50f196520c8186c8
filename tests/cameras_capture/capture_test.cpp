// The camera step of a capture against camera simulators on loopback and a real SQLite file:
// the row and its times, the snapshots on disk, the outcome of failing cameras, the storage
// directory, hostile names and the cases where nothing may be stored.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "camera_sim.h"
#include "core_sim/core_sim.h"
#include "cameras/evidence.h"
#include "cameras/plate_polling.h"
#include "common/time_text.h"
#include "configs/global_config.h"
#include "logging/log.h"
#include "plates/wakeup.h"
#include "scales/rhewa/rhewa.h"
#include "scales/siwarex/siwarex.h"
#include "store/init.h"
#include "store/weighings.h"
#include "store/sqlite.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/sqlite_rows.h"
#include "support/temp_dir.h"
#include "upload/image_names.h"
#include "upload/uploader.h"
#include "upload/wakeup.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::Rows;

using testsupport::LogCapture;
using testsupport::RawQuery;

std::string ClosedPortURL() { return "http://127.0.0.1:" + testsupport::ClosedPort() + "/snap.jpg"; }

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

configs::CameraConfig Camera(std::string position, int slot, std::string snapshotURL) {
  configs::CameraConfig c;
  c.Position = std::move(position);
  c.Slot = static_cast<std::uint8_t>(slot);
  c.SnapshotURL = std::move(snapshotURL);
  return c;
}

camsim::PlateEvent Plate(std::string text, std::chrono::milliseconds offset) {
  camsim::PlateEvent e;
  e.plate = std::move(text);
  e.offset = offset;
  return e;
}

scales::Measurement Value(double weight = 0, std::optional<std::int64_t> seq = std::nullopt) {
  return {.weight = weight, .seqNumber = seq};
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("qelvo-cam");
    ASSERT_FALSE(dir_.empty());
    store::InitStore((dir_ / "weighings.db").string());
    cfg_.StoragePath = (dir_ / "images" / "cam").string();
    cfg_.CameraRequestTimeoutSec = 5;
    cfg_.CameraLPRWindowBeforeSec = 300;
    cfg_.CameraLPRWindowAfterSec = 60;
    logs_ = std::make_shared<LogCapture>();
    logging::Log().SetOutputs({logs_});
    logging::Log().SetLevel(logging::Level::Debug);
    upload::MarkTriggerStarted(true);
    upload::UploadWakeups().WaitFor(nullptr, 0ms);
    plates::MatcherWakeups().WaitFor(nullptr, 0ms);
  }
  void TearDown() override {
    EXPECT_TRUE(cameras::WaitCaptureTasks(20s));
    upload::MarkTriggerStarted(false);
    logging::Log().SetOutputs({logging::StderrOutput()});
    logging::Log().SetLevel(logging::Level::Info);
    for (auto& s : sims_) s->Stop();
    store::SetDB(nullptr);
    fs::remove_all(dir_);
  }

  camsim::CameraSim& Sim(camsim::Options o = {}) {
    auto& s = sims_.emplace_back(std::make_unique<camsim::CameraSim>(std::move(o)));
    EXPECT_TRUE(s->Start());
    return *s;
  }
  static std::string Snap(const camsim::CameraSim& s) { return s.BaseURL() + "/axis-cgi/jpg/image.cgi"; }

  // What start-up would hand the capture for cfg_.
  cameras::CaptureSettings Settings() const { return cameras::CaptureSettingsOf(cfg_); }

  Rows Query(const std::string& sql) { return RawQuery((dir_ / "weighings.db").string(), sql); }

  std::shared_ptr<scales::Service> Rhewa(std::vector<configs::CameraConfig> cams, std::string id = "scale-1") {
    configs::Rhewa r;
    r.Identifier = std::move(id);
    r.Cameras = std::move(cams);
    return std::make_shared<scales::rhewa::ScaleService>(r);
  }

  // Every entry of the tree under dir_ except the database files.
  std::set<std::string> Tree() {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      auto rel = fs::relative(e.path(), dir_).string();
      if (rel.rfind("weighings.db", 0) != 0) out.insert(rel);
    }
    return out;
  }

  fs::path dir_;
  configs::GlobalConfig cfg_;
  std::shared_ptr<LogCapture> logs_;
  std::vector<std::unique_ptr<camsim::CameraSim>> sims_;
};

TEST_F(CaptureTest, CamerasAreFetchedInParallelAndRecordedOnTheRow) {
  camsim::Options basic;
  basic.auth = camsim::Auth::Basic;
  basic.username = "viewer";
  basic.password = "s3cret";
  basic.snapshotDelay = 1500ms;
  auto& a = Sim(basic);
  camsim::Options plain;
  plain.snapshotDelay = 1500ms;
  plain.jpeg = "second image";
  auto& b = Sim(plain);

  auto camA = Camera("SÜD", 1, "");
  camA.Vendor = "axis";
  camA.BaseURL = " " + a.BaseURL() + "/ignored?x=1 ";
  camA.Auth.Username = "viewer";
  camA.Auth.Password = "s3cret";
  auto svc = Rhewa({camA, Camera("Entry", 2, Snap(b))});

  const auto base = common::FromUTC(2026, 12, 15, 12, 0, 0, 123456789);
  auto ulid = cameras::CaptureCameraArtifacts(svc.get(), "scale-1",
                                              Value(1234.5, 77), base, Settings());
  ASSERT_TRUE(ulid) << ulid.error().Text();
  ASSERT_EQ(ulid->size(), 26u);
  EXPECT_TRUE(plates::MatcherWakeups().Pending());

  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));
  // Each camera answers 1.5 s after a request: both were asked before either answered.
  ASSERT_EQ(a.Requests().size(), 1u);
  ASSERT_EQ(b.Requests().size(), 1u);
  EXPECT_LT(std::max(a.Requests()[0].arrived, b.Requests()[0].arrived),
            std::min(a.Requests()[0].at, b.Requests()[0].at))
      << "cameras were not fetched in parallel";

  const std::string nanos = "1797336000123456789";
  const std::string fileA = "scale-1_süd_slot1_" + nanos + ".jpg";
  const std::string fileB = "scale-1_entry_slot2_" + nanos + ".jpg";
  auto rows = Query(
      "SELECT ULID, ServiceID, ServiceType, SeqNumber, Weight, Datetime, LPRWindowStart, LPRWindowEnd, "
      "LPRFinalizationDeadline, ImageFiles FROM weighings");
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r[0], *ulid);
  EXPECT_EQ(r[1], "scale-1");
  EXPECT_EQ(r[2], "rhewa");
  EXPECT_EQ(r[3], "77");
  EXPECT_EQ(std::stod(r[4]), 1234.5);
  EXPECT_EQ(r[5], "2026-12-15 12:00:00.123456789+00:00");
  EXPECT_EQ(r[6], "2026-12-15 11:55:00.123456789+00:00");
  EXPECT_EQ(r[7], "2026-12-15 12:01:00.123456789+00:00");
  EXPECT_EQ(r[8], "2026-12-15 12:06:00.123456789+00:00");
  // Order of arrival: either camera may come first.
  EXPECT_TRUE(r[9] == fileA + "|" + fileB || r[9] == fileB + "|" + fileA) << r[9];

  const fs::path images = cfg_.StoragePath;
  EXPECT_EQ(ReadAll(images / fileA), camsim::TestJPEG());
  EXPECT_EQ(ReadAll(images / fileB), "second image");
  for (const auto& f : {fileA, fileB}) {
    struct stat st {};
    ASSERT_EQ(::stat((images / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
  // Nothing else: no temporary file is left behind.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(images)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{fileA, fileB}));
  struct stat st {};
  ASSERT_EQ(::stat(images.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The Basic camera saw its credentials; the base URL lost its path and query.
  auto reqs = a.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().path, "/axis-cgi/jpg/image.cgi");
  EXPECT_EQ(reqs.back().status, 200);
  EXPECT_TRUE(upload::UploadWakeups().Pending());
  const std::string logs = logs_->Text();
  EXPECT_NE(logs.find("camera weighing persisted (ulid=" + *ulid +
                      ", serviceId=scale-1, weight=1234.50, seqNumber=77, requestTime=2026-12-15T12:00:00.123456789Z, "
                      "lprWindowStart=2026-12-15T11:55:00.123456789Z, lprWindowEnd=2026-12-15T12:01:00.123456789Z, "
                      "lprFinalizationDeadline=2026-12-15T12:06:00.123456789Z)"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("s3cret"), std::string::npos);
}

// West never answers: the capture ends at the request time-out with what the others gave.
// The time-out is a margin for South on a loaded machine, not a measure.
TEST_F(CaptureTest, FailingCamerasDoNotStopTheOthers) {
  auto s = Settings();
  s.requestTimeout = 3s;
  camsim::Options missing;
  missing.snapshotStatus = 404;
  auto& notFound = Sim(missing);
  testsupport::Listener silent;
  auto& good = Sim();
  auto noURL = Camera("Gate", 4, "");
  noURL.Vendor = "Axis";  // the default paths are for "axis" only
  noURL.BaseURL = good.BaseURL();
  auto svc = Rhewa({Camera("North", 1, Snap(notFound)), Camera("East", 2, ClosedPortURL()), noURL,
                    Camera("West", 3, "http://127.0.0.1:" + silent.Port() + "/snap.jpg"),
                    Camera("South", 5, Snap(good))});

  auto ulid = cameras::CaptureCameraArtifacts(svc.get(), "scale-1", Value(10), common::Now(), s);
  ASSERT_TRUE(ulid) << ulid.error().Text();
  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));

  auto rows = Query("SELECT ImageFiles FROM weighings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0][0].find("scale-1_south_slot5_"), std::string::npos) << rows[0][0];
  EXPECT_EQ(rows[0][0].find('|'), std::string::npos) << rows[0][0];
  EXPECT_TRUE(upload::UploadWakeups().Pending());

  const std::string logs = logs_->Text();
  auto warn = logs.substr(logs.find("capturing camera artifacts failed: "));
  warn = warn.substr(0, warn.find('\n'));
  for (const char* part : {"camera North slot 1: unexpected status 404", "camera East slot 2: ",
                           "camera Gate slot 4: snapshot_url is empty", "camera West slot 3: "}) {
    EXPECT_NE(warn.find(part), std::string::npos) << part << "\n" << warn;
  }
  EXPECT_EQ(std::count(warn.begin(), warn.end(), ';'), 3) << warn;
}

TEST_F(CaptureTest, EveryCameraFailingLeavesTheRowWithoutImages) {
  camsim::Options missing;
  missing.snapshotStatus = 503;
  auto& s = Sim(missing);
  auto svc = Rhewa({Camera("North", 1, Snap(s))});
  auto ulid = cameras::CaptureCameraArtifacts(svc.get(), "scale-1", Value(), common::Now(), Settings());
  ASSERT_TRUE(ulid);
  EXPECT_EQ(ulid->size(), 26u);
  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));
  auto rows = Query("SELECT ImageFiles FROM weighings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "");
  EXPECT_FALSE(upload::UploadWakeups().Pending());
}

TEST_F(CaptureTest, NoCamerasNoStorageNoRow) {
  cfg_.StoragePath = "";
  auto ulid = cameras::CaptureCameraArtifacts(Rhewa({}).get(), "scale-1", Value(1), common::Now(), Settings());
  ASSERT_TRUE(ulid);
  EXPECT_EQ(*ulid, "");
  EXPECT_FALSE(plates::MatcherWakeups().Pending());
  ulid = cameras::CaptureCameraArtifacts(nullptr, "scale-1", Value(), common::Now(), Settings());
  ASSERT_TRUE(ulid);
  EXPECT_EQ(*ulid, "");
  EXPECT_TRUE(Query("SELECT name FROM sqlite_master").empty());
  EXPECT_FALSE(fs::exists(dir_ / "images"));
}

TEST_F(CaptureTest, StoragePathProblemsStoreNoRow) {
  auto svc = Rhewa({Camera("North", 1, "http://127.0.0.1:1/x")});
  cfg_.StoragePath = "";
  auto r = cameras::CaptureCameraArtifacts(svc.get(), "scale-1", Value(), common::Now(), Settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "storage_path is not configured");

  std::ofstream(dir_ / "plain-file") << "x";
  cfg_.StoragePath = (dir_ / "plain-file" / "images").string();
  r = cameras::CaptureCameraArtifacts(svc.get(), "scale-1", Value(), common::Now(), Settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("unable to create storage_path: mkdir ", 0), 0u) << r.error().Text();
  EXPECT_NE(r.error().Text().find("not a directory"), std::string::npos) << r.error().Text();
  EXPECT_TRUE(Query("SELECT name FROM sqlite_master WHERE name = 'weighings'").empty());
}

// A row that cannot be stored must not be reported: no ULID, and no images that could never
// be uploaded.
TEST_F(CaptureTest, UnstoredRowGivesNoULIDAndNoImages) {
  auto& s = Sim();
  store::Weighings w{"weighings"};
  ASSERT_TRUE(w.CreateIfNotExists());
  Query("CREATE TRIGGER full BEFORE INSERT ON weighings BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  auto ulid = cameras::CaptureCameraArtifacts(Rhewa({Camera("North", 1, Snap(s))}).get(), "scale-1",
                                              Value(5), common::Now(), Settings());
  ASSERT_TRUE(ulid);
  EXPECT_EQ(*ulid, "");
  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));
  EXPECT_TRUE(s.Requests().empty());
  EXPECT_TRUE(fs::is_empty(cfg_.StoragePath));
  const std::string logs = logs_->Text();
  EXPECT_NE(logs.find("level=error msg=\"failed to persist image job: database or disk is full"), std::string::npos)
      << logs;
}

// The row's weight is the number the central system is sent (two decimals where the driver
// rounds); a weight that is no finite number is no measurement at all.
TEST_F(CaptureTest, RowWeightIsTheWeightSent) {
  scales::rhewa::Scale_Type_RHEWA rounded;
  rounded.Weight_gross = 1234.567;
  rounded.SeqNumber = 9;
  scales::rhewa::Scale_Type_RHEWA lost;
  lost.Weight_gross = std::numeric_limits<double>::quiet_NaN();
  scales::siwarex::Scale_Type_SIWAREX large;
  large.Weight_gross = 1e20;
  large.IdProtocol = 4000000000u;
  scales::siwarex::Scale_Type_SIWAREX infinite;
  infinite.Weight_gross = -std::numeric_limits<double>::infinity();
  configs::OPCUAService siwarexConfig;
  siwarexConfig.Nodes = configs::SIWAREX_Nodes{};
  const scales::siwarex::ScaleService siwarex(siwarexConfig);
  // No snapshot URL: the camera fails at once, without network traffic.
  auto svc = Rhewa({Camera("North", 1, "")});
  struct Case {
    const scales::Service& driver;
    scales::Reading reading;
    double weight;
    std::string seq;
  };
  const std::vector<Case> cases = {
      {*svc, rounded, 1234.57, "9"},
      {siwarex, large, 1e20, "4000000000"},
  };
  // A weight that is no finite number never becomes a measurement, so never a row.
  for (const auto& [driver, reading] : {std::pair<const scales::Service*, scales::Reading>{svc.get(), lost},
                                        std::pair<const scales::Service*, scales::Reading>{&siwarex, infinite}}) {
    auto m = driver->Measure(reading);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().As<scales::WeightTextDetail>(), nullptr) << m.error().Text();
  }
  for (const auto& c : cases) {
    auto m = c.driver.Measure(c.reading);
    ASSERT_TRUE(m) << m.error().Text();
    SCOPED_TRACE(scales::WeightText(*m));
    auto ulid = cameras::CaptureCameraArtifacts(svc.get(), "scale-1", *m, common::Now(), Settings());
    ASSERT_TRUE(ulid);
    auto rows = Query("SELECT Weight, SeqNumber, ServiceType FROM weighings WHERE ULID = '" + *ulid + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::stod(rows[0][0]), c.weight);
    EXPECT_EQ(rows[0][1], c.seq);
    EXPECT_EQ(rows[0][2], "rhewa");
  }
}

TEST_F(CaptureTest, ImageNamesStayInTheStorageDirectory) {
  const auto t = common::FromUTC(2024, 5, 1, 12, 0, 0, 500000000);
  struct Case {
    std::string service, position, want;
  };
  const std::vector<Case> cases = {
      {"scale-1", "Entry", "scale-1_entry_slot2_1714564800500000000.jpg"},
      {"../x", "Entry", "..-x_entry_slot2_1714564800500000000.jpg"},
      {"a|b", "in/../../out", "a-b_in-..-..-out_slot2_1714564800500000000.jpg"},
      {"a\\b", std::string("line\nfeed\x01\x7f", 11), "a-b_line-feed--_slot2_1714564800500000000.jpg"},
      {std::string("nul\0x", 5), "C1\xC2\x85", "nul-x_c1-_slot2_1714564800500000000.jpg"},
      {"scale-1", "SÜD", "scale-1_süd_slot2_1714564800500000000.jpg"},
  };
  for (const auto& c : cases) {
    auto cam = Camera(c.position, 2, "");
    EXPECT_EQ(cameras::buildImageName(c.service, cam, t), c.want);
  }

  // Through a whole capture: the hostile identifiers write directly into storage_path.
  auto& s = Sim();
  for (std::string id : {"../x", "a|b", "../../etc/passwd"}) {
    auto ulid = cameras::CaptureCameraArtifacts(Rhewa({Camera("../Up", 1, Snap(s))}, id).get(), id, Value(),
                                                common::Now(), Settings());
    ASSERT_TRUE(ulid) << id;
  }
  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));
  auto tree = Tree();
  size_t images = 0;
  for (const auto& e : tree) {
    if (e == "images" || e == "images/cam") continue;
    EXPECT_EQ(e.rfind("images/cam/", 0), 0u) << e;
    EXPECT_EQ(fs::path(e).parent_path(), "images/cam") << e;
    ++images;
  }
  EXPECT_EQ(images, 3u);
  for (const auto& r : Query("SELECT ImageFiles FROM weighings")) {
    EXPECT_EQ(r[0].find('|'), std::string::npos) << r[0];
    EXPECT_EQ(r[0].find('/'), std::string::npos) << r[0];
  }
}

// Two cameras of one capture that map to one file name, and a name already on disk: the
// first image stays, the later writer fails.
TEST_F(CaptureTest, ExistingImagesAreNeverReplaced) {
  camsim::Options one;
  one.jpeg = "first";
  auto& a = Sim(one);
  camsim::Options two;
  two.jpeg = "second";
  two.snapshotDelay = 300ms;
  auto& b = Sim(two);
  const auto t = common::Now();
  auto svc = Rhewa({Camera("Entry", 1, Snap(a)), Camera("ENTRY", 1, Snap(b))});
  auto ulid = cameras::CaptureCameraArtifacts(svc.get(), "scale-1", Value(), t, Settings());
  ASSERT_TRUE(ulid);
  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));
  const std::string name = cameras::buildImageName("scale-1", Camera("Entry", 1, ""), t);
  EXPECT_EQ(ReadAll(fs::path(cfg_.StoragePath) / name), "first");
  auto rows = Query("SELECT ImageFiles FROM weighings");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], name);
  EXPECT_NE(logs_->Text().find("camera ENTRY slot 1: writing " + name + ": "), std::string::npos) << logs_->Text();

  // Directly: the writer refuses an existing name and leaves no temporary file.
  auto st = cameras::writeFileDurably(cfg_.StoragePath, name, "other");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("file exists"), std::string::npos) << st.error().Text();
  EXPECT_EQ(ReadAll(fs::path(cfg_.StoragePath) / name), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(cfg_.StoragePath), fs::directory_iterator{}), 1);
}

// Plate cameras are polled once their snapshot is stored; the readings of the window reach
// lpr_events. A plate camera whose snapshot failed is never polled.
TEST_F(CaptureTest, PlateSequencesFollowStoredSnapshots) {
  cfg_.CameraLPRWindowBeforeSec = 5;
  // M CD 42 appears 200 ms after the snapshot request; the rest of the window is a margin for
  // a loaded machine to get that far and poll once more.
  cfg_.CameraLPRWindowAfterSec = 3;
  auto s = Settings();
  s.plates.pollPause = 100ms;
  camsim::PlateEvent badTS;
  badTS.rawTS = "12x";
  badTS.plate = "K LM 7";
  const std::vector<camsim::PlateEvent> events = {
      Plate("B AB 123", -2000ms), Plate("HH XY 99", -10000ms), Plate("M CD 42", 200ms), badTS};
  camsim::Options o;
  o.events = events;
  auto& good = Sim(o);
  o.snapshotStatus = 404;
  auto& failing = Sim(o);
  auto plateCam = [](const camsim::CameraSim& s, int slot) {
    auto c = Camera("entry", slot, Snap(s));
    c.LicenseOn = true;
    c.LicenseURL = s.BaseURL() + "/local/fflprapp/events.cgi";
    return c;
  };
  auto ulid = cameras::CaptureCameraArtifacts(Rhewa({plateCam(good, 1), plateCam(failing, 2)}).get(), "scale-1",
                                              Value(), common::Now(), s);
  ASSERT_TRUE(ulid);
  ASSERT_TRUE(cameras::WaitCaptureTasks(30s));

  auto rows = Query("SELECT LicensePlate, ServiceID FROM lpr_events ORDER BY LicensePlate");
  EXPECT_EQ(rows, (Rows{{"B AB 123", "scale-1"}, {"M CD 42", "scale-1"}}));
  size_t polls = 0;
  for (const auto& r : good.Requests()) polls += r.path == "/local/fflprapp/events.cgi";
  EXPECT_GE(polls, 2u);  // the initial check and at least one poll
  for (const auto& r : failing.Requests()) EXPECT_EQ(r.path, "/axis-cgi/jpg/image.cgi");
}

// A fast and a slow camera: the fast image is on the row at once, so a stop before the slow
// one answers loses nothing; the uploader gets the weighing only when both have answered.
TEST_F(CaptureTest, ImagesLandOnTheRowAsTheyArriveAndUploadWaitsForThePhase) {
  auto& fast = Sim();
  camsim::Options slowOpts;
  slowOpts.snapshotDelay = 1500ms;
  auto& slow = Sim(slowOpts);
  const auto t = common::Now();
  auto ulid = cameras::CaptureCameraArtifacts(
      Rhewa({Camera("Fast", 1, Snap(fast)), Camera("Slow", 2, Snap(slow))}).get(), "scale-1", Value(), t, Settings());
  ASSERT_TRUE(ulid && !ulid->empty());
  const std::string fastName = cameras::buildImageName("scale-1", Camera("Fast", 1, ""), t);
  const std::string slowName = cameras::buildImageName("scale-1", Camera("Slow", 2, ""), t);

  store::Weighings w{"weighings"};
  const auto deadline = std::chrono::steady_clock::now() + 1200ms;
  Rows row;
  while (std::chrono::steady_clock::now() < deadline) {
    row = Query("SELECT ImageFiles, CameraPhaseEndedAt FROM weighings");
    if (!row.empty() && row[0][0] == fastName) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(row, (Rows{{fastName, "<null>"}})) << "the fast image is not on the row while the slow camera answers";
  EXPECT_TRUE(slow.Requests().empty()) << "the slow camera had already answered";
  auto pending = w.ListPendingImageJobs(0);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->empty());
  EXPECT_FALSE(upload::UploadWakeups().Pending());

  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));
  pending = w.ListPendingImageJobs(0);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->at(0).ImageFiles, (std::vector<std::string>{fastName, slowName}));
  EXPECT_TRUE(upload::UploadWakeups().Pending());
  for (const char* pos : {"position=Fast", "position=Slow"}) {
    EXPECT_EQ(logs_->Count(std::string("camera snapshot request started (") + pos), 1u) << logs_->Text();
  }
}

// Every camera failing still ends the phase: the row is no open capture after a restart.
TEST_F(CaptureTest, PhaseEndsWithoutImagesToo) {
  auto svc = Rhewa({Camera("North", 1, ClosedPortURL())});
  auto ulid = cameras::CaptureCameraArtifacts(svc.get(), "scale-1", Value(), common::Now(), Settings());
  ASSERT_TRUE(ulid && !ulid->empty());
  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));
  EXPECT_EQ(Query("SELECT ImageFiles, CameraPhaseEndedAt IS NOT NULL FROM weighings"), (Rows{{"", "1"}}));
}

// The rows a stop, kill or power loss leaves: a capture whose phase never ended. At the next
// start every complete image of it in storage_path is recorded and the phase closed.
TEST_F(CaptureTest, RecoveryAdoptsCompleteImagesOfCutShortCaptures) {
  const fs::path images = cfg_.StoragePath;
  fs::create_directories(images);
  const auto t = common::FromUTC(2026, 12, 15, 12, 0, 0, 5);
  store::Weighings w{"weighings"};
  ASSERT_TRUE(w.CreateIfNotExists());
  auto row = [&](std::string ulid, std::string service, common::SysTime at) {
    store::WeighingsItem r;
    r.Datetime = at;
    r.ULID = std::move(ulid);
    r.ServiceID = std::move(service);
    r.LPRWindowStart = at - 300s;
    r.LPRWindowEnd = at + 60s;
    r.LPRFinalizationDeadline = at + 360s;
    ASSERT_TRUE(w.InsertOne(r));
  };
  row("CUT", "scale-1", t);               // cut before its row was updated
  row("HALF", "scale_2", t);              // one image recorded, a second written but not recorded
  row("NONE", "scale-1", t + 1s);         // no camera answered
  auto name = [&](const std::string& svc, const std::string& pos, int slot, common::SysTime at) {
    return cameras::buildImageName(svc, Camera(pos, slot, ""), at);
  };
  const std::string cut1 = name("scale-1", "", 1, t), cut2 = name("scale-1", "Exit_A", 2, t);
  const std::string half1 = name("scale_2", "Entry", 1, t), half2 = name("scale_2", "Entry", 2, t);
  ASSERT_TRUE(w.AppendImageFileByULID("HALF", half1));
  for (const auto& f : {cut1, cut2, half1, half2,
                        upload::TempImageName(name("scale-1", "Entry", 3, t), "0123456789abcdef"),  // not complete
                        name("scale-1", "Entry", 1, t + 1ms), name("scale-3", "Entry", 1, t),  // other weighings
                        std::string("notes.txt"), std::string("scale-1_entry_slot1_x.jpg")}) {
    std::ofstream(images / f) << "jpeg";
  }

  ASSERT_TRUE(cameras::RecoverInterruptedCaptures(cfg_.StoragePath));

  auto files = Query("SELECT ULID, ImageFiles, CameraPhaseEndedAt IS NOT NULL FROM weighings ORDER BY id");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0][0], "CUT");
  // Order within an adopted set is by name; both are there.
  EXPECT_TRUE(files[0][1] == cut1 + "|" + cut2 || files[0][1] == cut2 + "|" + cut1) << files[0][1];
  EXPECT_EQ(files[1], (std::vector<std::string>{"HALF", half1 + "|" + half2, "1"}));
  EXPECT_EQ(files[2], (std::vector<std::string>{"NONE", "", "1"}));
  EXPECT_TRUE(logs_->HasLine({"camera capture recovered after restart (ulid=CUT, images=2)"})) << logs_->Text();
  EXPECT_TRUE(logs_->HasLine({"camera capture recovered after restart (ulid=HALF, images=2)"}));
  EXPECT_TRUE(logs_->HasLine({"camera capture recovered after restart (ulid=NONE, images=0)"}));
  auto pending = w.ListPendingImageJobs(0);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->size(), 2u);
  EXPECT_TRUE(upload::UploadWakeups().Pending());

  // A second start finds nothing open and logs nothing.
  logs_->Clear();
  ASSERT_TRUE(cameras::RecoverInterruptedCaptures(cfg_.StoragePath));
  EXPECT_FALSE(logs_->Has("recovered")) << logs_->Text();
}

TEST_F(CaptureTest, ImageFileModeFollowsTheUmask) {
  auto& s = Sim();
  const mode_t old = ::umask(027);
  auto ulid = cameras::CaptureCameraArtifacts(Rhewa({Camera("North", 1, Snap(s))}).get(), "scale-1", Value(),
                                              common::Now(), Settings());
  ASSERT_TRUE(ulid);
  ASSERT_TRUE(cameras::WaitCaptureTasks(20s));
  ::umask(old);
  size_t n = 0;
  for (auto& e : fs::directory_iterator(cfg_.StoragePath)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << e.path();
    ++n;
  }
  EXPECT_EQ(n, 1u);
}

// Pruning to weighings_max_rows: with uploads disabled the newest rows stay; with uploads
// enabled a row stays until its upload is done.
TEST_F(CaptureTest, PruningKeepsRowsWaitingForTheirUpload) {
  auto& s = Sim();
  auto capture = [&] {
    auto ulid = cameras::CaptureCameraArtifacts(Rhewa({Camera("North", 1, Snap(s))}).get(), "scale-1", Value(),
                                                common::Now(), Settings());
    EXPECT_TRUE(ulid && !ulid->empty());
    EXPECT_TRUE(cameras::WaitCaptureTasks(20s));
    return ulid ? *ulid : std::string();
  };
  auto ulids = [&] {
    std::vector<std::string> out;
    for (auto& r : Query("SELECT ULID FROM weighings ORDER BY id")) out.push_back(r[0]);
    return out;
  };
  cfg_.WeighingsMaxRows = 2;
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) made.push_back(capture());
  EXPECT_EQ(ulids(), (std::vector<std::string>{made[1], made[2]}));

  Query("DELETE FROM weighings");
  coresim::CoreSim core;
  cfg_.CoreAPIURL = core.URL();
  cfg_.CoreAPIUsername = "gateway";
  cfg_.CoreAPIPassword = "secret";
  made.clear();
  for (int i = 0; i < 3; ++i) made.push_back(capture());
  EXPECT_EQ(ulids(), made) << "a weighing not yet uploaded was pruned";

  // Uploaded, their rows still wait for the plate decision that may follow; once the
  // matcher has closed the two oldest without a plate, the next capture prunes them.
  upload::Options uo;
  uo.coreAPIURL = cfg_.CoreAPIURL;
  uo.username = cfg_.CoreAPIUsername;
  uo.password = cfg_.CoreAPIPassword;
  uo.storageDir = cfg_.StoragePath;
  uo.interval = 1h;
  upload::Uploader up(uo);
  up.runOnce(common::Context::Background());
  EXPECT_EQ(core.Uploads().size(), 3u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM weighings WHERE ImagesSentAt IS NOT NULL AND UploadID != ''"), (Rows{{"3"}}));
  made.push_back(capture());
  EXPECT_EQ(ulids().size(), 4u);
  store::Weighings w{"weighings"};
  for (int i : {0, 1}) ASSERT_TRUE(w.TryFinalizeLicensePlate(made[i], "", "", common::Now()));
  made.push_back(capture());
  EXPECT_EQ(ulids(), (std::vector<std::string>{made[2], made[3], made[4]}))
      << "only the rows whose upload chain is complete are pruned";
}

}  // namespace
