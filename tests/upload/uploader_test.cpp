// The uploader against the core-API simulator on loopback, with a real database file and a
// real image directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "configs/global_config.h"
#include "core_sim/core_sim.h"
#include "store/store_fixture.h"
#include "support/net.h"
#include "upload/camera_phase.h"
#include "upload/image_names.h"
#include "upload/uploader.h"

using namespace std::chrono_literals;
using common::FromUTC;
using coresim::Service;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class UploaderTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(weighings_.CreateIfNotExists());
    storage_ = dir_ / "images";
    fs::create_directories(storage_);
    coresim::Options so;
    so.storeDir = (dir_ / "received").string();
    sim_ = std::make_unique<coresim::CoreSim>(so);
    logging::Log().SetLevel(logging::Level::Debug);
    ctx_ = common::Context::WithCancel(common::Context::Background());
  }
  void TearDown() override {
    ctx_->Cancel();
    sim_.reset();
    logging::Log().SetLevel(logging::Level::Info);
    StoreTest::TearDown();
  }

  upload::Options Opts() {
    upload::Options o;
    o.coreAPIURL = sim_->URL();
    o.username = "gateway";
    o.password = "secret";
    o.storageDir = storage_.string();
    o.interval = 1h;
    o.requestTimeout = 10s;
    o.retryPause = 10s;
    return o;
  }
  std::unique_ptr<upload::Uploader> Make(upload::Options o) {
    return std::make_unique<upload::Uploader>(std::move(o), weighings_);
  }
  std::unique_ptr<upload::Uploader> Make() { return Make(Opts()); }

  void WriteImage(const std::string& name, const std::string& content = "\xff\xd8jpeg\xff\xd9") {
    std::ofstream(storage_ / name, std::ios::binary) << content;
  }
  // A camera row with its images recorded, as the capture leaves it; returns its id.
  std::int64_t AddJob(const std::string& ulid, std::vector<std::string> images, std::int64_t attempts = 0) {
    auto w = CameraRow(ulid, "scale-1", FromUTC(2026, 3, 5, 7, 4, 9, 700000000), 12.5);
    w.SeqNumber = "41";
    w.ImageFiles = std::move(images);
    w.ImageSendAttempts = attempts;
    auto id = weighings_.InsertOne(w);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : 0;
  }
  storetest::Rows RowOf(const std::string& ulid, const std::string& cols) {
    return Query("SELECT " + cols + " FROM weighings WHERE ULID = '" + ulid + "'");
  }
  bool Logged(const std::string& text) {
    for (const auto& l : logs_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path storage_;
  std::unique_ptr<coresim::CoreSim> sim_;
  common::ContextPtr ctx_;
};

// The whole road of one weighing: login, the multipart upload with its parts in order, the
// recorded answer, then the plate update once a plate is assigned.
TEST_F(UploaderTest, UploadsJobThenPlate) {
  WriteImage("scale-1_entry_slot2_1714564800500000000.jpg", "IMAGE-ONE");
  WriteImage("plain.jpg", "IMAGE-TWO");
  AddJob("01JULIDUPLOAD0000000000001", {"scale-1_entry_slot2_1714564800500000000.jpg", "plain.jpg"});
  auto o = Opts();
  o.coreAPIURL += "//";
  o.remember = true;
  auto up = Make(o);

  up->runOnce(ctx_);

  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].service, Service::Login);
  EXPECT_EQ(reqs[0].path, "/api/v2/auth/login");
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"username", "gateway"}, {"password", "secret"}, {"remember", true}}));
  EXPECT_EQ(reqs[1].service, Service::Upload);
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_EQ(reqs[1].authorization, "Bearer tok-1");

  auto uploads = sim_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& p : uploads[0].parts) parts.emplace_back(p.name, p.filename.empty() ? p.value : "file:" + p.filename);
  EXPECT_EQ(parts, (std::vector<std::pair<std::string, std::string>>{
                       {"ulid", "01JULIDUPLOAD0000000000001"},
                       {"service_id", "scale-1"},
                       {"service_type", "rhewa"},
                       {"seq_number", "41"},
                       {"weight", "12.50"},
                       {"timestamp", "2026-03-05T07:04:09Z"},
                       {"image_position", "entry"},
                       {"images", "file:scale-1_entry_slot2_1714564800500000000.jpg"},
                       {"images", "file:plain.jpg"},
                   }));
  std::ifstream in(uploads[0].parts[7].storedPath, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "IMAGE-ONE");

  EXPECT_EQ(RowOf("01JULIDUPLOAD0000000000001",
                  "ImagesSentAt IS NOT NULL, ImageSendError, UploadStatus, UploadID, UploadDuplicate"),
            (storetest::Rows{{"1", "<null>", "stored", "up-1", "0"}}));
  EXPECT_TRUE(Logged("camera upload succeeded (id=1, ulid=01JULIDUPLOAD0000000000001)"));

  // Nothing to send again; the plate follows once assigned.
  up->runOnce(ctx_);
  EXPECT_EQ(sim_->Count(Service::Upload), 1u);
  EXPECT_TRUE(Logged("camera upload run finished: no pending jobs"));
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("01JULIDUPLOAD0000000000001", "k1", "AB123", common::Now()));
  up->runOnce(ctx_);
  reqs = sim_->Requests();
  ASSERT_EQ(reqs.back().service, Service::Plate);
  EXPECT_EQ(reqs.back().method, "PUT");
  EXPECT_EQ(reqs.back().target, "/api/v2/scales/camera/up-1");
  EXPECT_EQ(reqs.back().contentType, "application/json");
  EXPECT_EQ(reqs.back().authorization, "Bearer tok-1");
  EXPECT_EQ(json::parse(reqs.back().body), (json{{"licensePlate", "AB123"}}));
  EXPECT_EQ(sim_->Plates(), (std::map<std::string, std::string>{{"up-1", "AB123"}}));
  EXPECT_EQ(RowOf("01JULIDUPLOAD0000000000001", "LicensePlateSentAt IS NOT NULL, LicensePlateSendError"),
            (storetest::Rows{{"1", "<null>"}}));
  EXPECT_TRUE(Logged("camera license plate upload succeeded (id=1, ulid=01JULIDUPLOAD0000000000001, uploadId=up-1)"));
  up->runOnce(ctx_);
  EXPECT_EQ(sim_->Count(Service::Plate), 1u);
}

TEST(UploaderToken, ExtractToken) {
  struct Case {
    const char* body;
    const char* token;
  };
  const Case cases[] = {
      {R"({"token":"a","access_token":"b"})", "a"},
      {R"({"access_token":"b","accessToken":"c"})", "b"},
      {R"({"token":5,"accessToken":"c"})", "c"},
      {R"({"data":{"accessToken":"d"}})", "d"},
      {R"({"token":"","data":{"token":"e"}})", "e"},
      {R"({"token":"","data":{"token":"","accessToken":"f"}})", ""},
      {R"({"data":{"token":7,"access_token":"g"}})", "g"},
      {R"({"token":""})", ""},
      {R"({"data":"h"})", ""},
      {R"({"data":[{"token":"i"}]})", ""},
      {R"(["token"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(upload::extractToken(json::parse(c.body)), c.token) << c.body;
}

// Every token shape of the login answer gives a token that the upload accepts.
TEST_F(UploaderTest, LoginTokenShapes) {
  for (const char* shape : {"token", "access_token", "accessToken", "data.token", "data.access_token",
                            "data.accessToken", "empty+data"}) {
    coresim::Options so;
    so.tokenShape = shape;
    coresim::CoreSim sim(so);
    auto o = Opts();
    o.coreAPIURL = sim.URL();
    auto up = Make(o);
    auto tok = up->login(ctx_);
    ASSERT_TRUE(tok) << shape << ": " << tok.error().Text();
    EXPECT_EQ(*tok, "tok-1") << shape;
  }
}

TEST_F(UploaderTest, LoginFailures) {
  struct Case {
    coresim::Scripted answer;
    std::string error;
  };
  const Case cases[] = {
      {{500, "  boom \n", "text/plain"}, "auth login unexpected status 500: boom"},
      {{401, "", "text/plain"}, "auth login unexpected status 401"},
      {{200, "<html>", "text/html"}, "auth login decode failed: "},
      {{200, R"({"token":""})"}, "auth login response missing token"},
      {{200, R"({"token":"abc\r\nX-Evil: 1"})"}, "auth login response missing token"},
  };
  auto up = Make();
  for (const auto& c : cases) {
    sim_->Script(Service::Login, c.answer);
    auto tok = up->login(ctx_);
    ASSERT_FALSE(tok) << c.error;
    EXPECT_EQ(tok.error().Text().rfind(c.error, 0), 0u) << tok.error().Text();
  }
  auto o = Opts();
  o.password = "wrong";
  auto tok = Make(o)->login(ctx_);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Text(), R"(auth login unexpected status 401: {"message":"invalid credentials"})");
}

// An expired token: the upload is answered 401, one new login follows and the upload is
// repeated once with the new token.
TEST_F(UploaderTest, Unauthorized401LogsInAgainOnce) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULID401000000000000000A", {"a_entry_slot1_1.jpg"});
  auto up = Make();
  ASSERT_TRUE(up->login(ctx_));
  sim_->ExpireTokens();

  up->runOnce(ctx_);

  auto reqs = sim_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].service, Service::Upload);
  EXPECT_EQ(reqs[1].authorization, "Bearer tok-1");
  EXPECT_EQ(reqs[1].status, 401);
  EXPECT_EQ(reqs[2].service, Service::Login);
  EXPECT_EQ(reqs[3].service, Service::Upload);
  EXPECT_EQ(reqs[3].authorization, "Bearer tok-2");
  EXPECT_EQ(reqs[3].status, 200);
  EXPECT_EQ(RowOf("01JULID401000000000000000A", "ImagesSentAt IS NOT NULL, ImageSendAttempts"),
            (storetest::Rows{{"1", "0"}}));
}

// A row with 2 stored attempts gets exactly one more; after its failure the row is never
// listed again.
TEST_F(UploaderTest, LastAttemptAfterTwoStoredFailures) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULIDLAST00000000000000A", {"a_entry_slot1_1.jpg"}, 2);
  sim_->Script(Service::Upload, {422, R"({"message":"unprocessable"})"}, 2);
  auto up = Make();

  up->runOnce(ctx_);

  EXPECT_EQ(sim_->Count(Service::Upload), 1u);
  EXPECT_EQ(RowOf("01JULIDLAST00000000000000A", "ImagesSentAt, ImageSendAttempts, ImageSendError"),
            (storetest::Rows{{"<null>", "3", R"(unexpected status 422: {"message":"unprocessable"})"}}));
  EXPECT_TRUE(Logged("attempt=3/3"));
  up->runOnce(ctx_);
  EXPECT_EQ(sim_->Count(Service::Upload), 1u);
}

// Login trouble is not the weighing's: any failed login, and a fresh token refused, end the
// run with one warning and count nothing; the next run tries again.
TEST_F(UploaderTest, LoginTroubleCostsNoAttempt) {
  struct Case {
    const char* what;
    Service scripted;
    coresim::Scripted answer;
    int times;
    std::string cause;
  };
  const Case cases[] = {
      {"login 500", Service::Login, {500, "maintenance", "text/plain"}, 1, "auth login unexpected status 500: maintenance"},
      {"login page", Service::Login, {200, "<html>maintenance</html>", "text/html"}, 1, "auth login decode failed: "},
      {"no token", Service::Login, {200, R"({"user":"gateway"})"}, 1, "auth login response missing token"},
      {"login 401", Service::Login, {401, R"({"message":"invalid credentials"})"}, 1, "auth login unexpected status 401"},
      {"upload 403 twice", Service::Upload, {403, R"({"message":"forbidden"})"}, 2, "unexpected status 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Query("DELETE FROM weighings");
    WriteImage("a_entry_slot1_1.jpg");
    WriteImage("a_entry_slot1_2.jpg");
    AddJob("01JULIDLOGIN000000000000A", {"a_entry_slot1_1.jpg"});
    AddJob("01JULIDLOGIN000000000000B", {"a_entry_slot1_2.jpg"});
    sim_->ClearScripts();
    sim_->Script(c.scripted, c.answer, c.times);
    auto up = Make();  // pause between attempts 10 s: a counted failure would show in time too
    const auto uploadsBefore = sim_->Count(Service::Upload);
    logs_->Clear();

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(up->runOnce(ctx_));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(Query("SELECT ImageSendAttempts, ImagesSentAt FROM weighings ORDER BY id"),
              (storetest::Rows{{"0", "<null>"}, {"0", "<null>"}}));
    EXPECT_EQ(logs_->Count("camera upload paused: core API login failed: " + c.cause), 1u);
    EXPECT_FALSE(logs_->Has("camera upload send failed"));
    EXPECT_FALSE(logs_->Has("camera upload uploading (id=2,"));

    up->runOnce(ctx_);
    EXPECT_EQ(Query("SELECT ImageSendAttempts, ImagesSentAt IS NOT NULL FROM weighings ORDER BY id"),
              (storetest::Rows{{"0", "1"}, {"0", "1"}}));
    EXPECT_EQ(sim_->Count(Service::Upload) - uploadsBefore, c.scripted == Service::Upload ? 4u : 2u);
  }
}

// 500: three attempts in the run, a pause between them, each counted in the database; the
// stored error quotes at most 512 bytes of the answer.
TEST_F(UploaderTest, ServerErrorRetriesWithPause) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULID500000000000000000A", {"a_entry_slot1_1.jpg"});
  std::string body(2000, 'x');
  sim_->Script(Service::Upload, {500, "\n" + body, "text/plain"}, -1);
  auto o = Opts();
  o.retryPause = 150ms;
  auto up = Make(o);

  up->runOnce(ctx_);

  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& r : sim_->Requests())
    if (r.service == Service::Upload) at.push_back(r.at);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 150ms);
  EXPECT_GE(at[2] - at[1], 150ms);
  EXPECT_EQ(RowOf("01JULID500000000000000000A", "ImageSendAttempts, ImageSendError"),
            (storetest::Rows{{"3", "unexpected status 500: " + std::string(512, 'x')}}));
  for (int n = 1; n <= 3; ++n)
    EXPECT_TRUE(Logged(fmt::format("camera upload send failed (id=1, ulid=01JULID500000000000000000A, attempt={}/3)", n)));
  up->runOnce(ctx_);
  EXPECT_EQ(sim_->Count(Service::Upload), 3u);
}

// Cancelling the task's context ends a pause between attempts at once.
TEST_F(UploaderTest, CancelEndsRetryPause) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULIDCANCEL000000000000A", {"a_entry_slot1_1.jpg"});
  sim_->Script(Service::Upload, {500, ""}, -1);
  auto up = Make();  // 10 s pause
  std::thread canceller([&] {
    sim_->WaitFor([&] { return RowOf("01JULIDCANCEL000000000000A", "ImageSendAttempts") == storetest::Rows{{"1"}}; }, 30s);
    ctx_->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  up->runOnce(ctx_);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(sim_->Count(Service::Upload), 1u);
  EXPECT_EQ(RowOf("01JULIDCANCEL000000000000A", "ImageSendAttempts"), (storetest::Rows{{"1"}}));
}

// A success answer that is not JSON counts as sent, without upload id: no plate update ever.
TEST_F(UploaderTest, NonJSONAnswerCountsAsSentWithoutPlateUpdate) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULIDNONJSON00000000000A", {"a_entry_slot1_1.jpg"});
  sim_->Script(Service::Upload, {200, "OK stored", "text/plain"});
  auto up = Make();
  up->runOnce(ctx_);
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("01JULIDNONJSON00000000000A", "k1", "AB123", common::Now()));
  up->runOnce(ctx_);

  EXPECT_EQ(RowOf("01JULIDNONJSON00000000000A", "ImagesSentAt IS NOT NULL, ImageSendAttempts, UploadID, UploadStatus"),
            (storetest::Rows{{"1", "0", "<null>", "<null>"}}));
  EXPECT_TRUE(Logged("camera upload response decode failed (ulid=01JULIDNONJSON00000000000A)"));
  EXPECT_EQ(sim_->Count(Service::Upload), 1u);
  EXPECT_EQ(sim_->Count(Service::Plate), 0u);
}

// Image names come from the database: a missing file or a name that would leave the
// directory fails the job with its name, and nothing is sent.
TEST_F(UploaderTest, BadImageFilesFailBeforeSending) {
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "secret.jpg") << "secret";
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"missing_entry_slot1_1.jpg", "open missing_entry_slot1_1.jpg: no such file or directory"},
      {"../secret.jpg", "open ../secret.jpg: not a plain file name"},
      {"a\r\nb.jpg", "open a\r\nb.jpg: not a plain file name"},
  };
  auto up = Make();
  for (const auto& c : cases) {
    store::WeighingsItem job;
    job.ULID = "01JULIDBAD0000000000000000";
    job.ImageFiles = {c.name};
    auto st = up->sendJob(ctx_, job);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.error);
  }
  EXPECT_EQ(sim_->Count(Service::Upload), 0u);
}

// The upload id stands in the URL path as one segment; an empty one is a failure.
TEST_F(UploaderTest, PlateUpdateEscapesUploadID) {
  auto up = Make();
  store::WeighingsItem job;
  job.ID = 1;
  job.ULID = "01JULIDESC0000000000000000";
  job.LicensePlate = "AB123";
  job.UploadID = "../a b?x=1#y";
  auto st = up->sendLicensePlate(ctx_, job);
  ASSERT_FALSE(st);  // unknown to the simulator
  EXPECT_EQ(st.error().Text(), "unexpected status 404");
  EXPECT_EQ(sim_->Requests().back().target, "/api/v2/scales/camera/..%2Fa%20b%3Fx%3D1%23y");

  job.UploadID = "";
  st = up->sendLicensePlate(ctx_, job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "upload id is empty");
}

// Over the limit, images already uploaded go first (oldest first), then images still
// waiting (oldest first, each loss logged); other files in the directory are never touched.
TEST_F(UploaderTest, CleanupRemovesUploadedFirstAndKeepsForeignFiles) {
  const std::string kb300(300 * 1024, 'j');
  auto age = [&](const std::string& name, int secondsAgo) {
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo);
    fs::last_write_time(storage_ / name, t);
  };
  // Pending p1 is the oldest file of all; uploaded u1, u2 are newer.
  const std::vector<std::pair<std::string, int>> pending = {
      {"s_entry_slot1_1.jpg", 5000}, {"s_entry_slot1_2.jpg", 400}, {"s_entry_slot1_3.jpg", 300}, {"s_entry_slot1_4.jpg", 200}};
  const std::vector<std::pair<std::string, int>> uploaded = {{"s_exit_slot1_5.jpg", 3000}, {"s_exit_slot1_6.jpg", 2000}};
  int n = 0;
  for (const auto& [name, ago] : pending) {
    WriteImage(name, kb300);
    age(name, ago);
    AddJob(fmt::format("01JULIDPENDING00000000000{}", n++), {name});
  }
  for (const auto& [name, ago] : uploaded) {
    WriteImage(name, kb300);
    age(name, ago);
    auto id = AddJob(fmt::format("01JULIDSENT000000000000000{}", n++), {name});
    ASSERT_TRUE(weighings_.MarkImagesSent(id, common::Now()));
  }
  const std::string big(3 << 20, 'd');
  std::ofstream(storage_ / "weighings.db") << big;
  std::ofstream(storage_ / "notes.txt") << big;
  age("weighings.db", 9000);
  fs::create_directories(storage_ / "old_entry_slot1_1.jpg");

  auto o = Opts();
  o.storageMaxMB = 1;
  Make(o)->cleanupStorage();

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(storage_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"s_entry_slot1_2.jpg", "s_entry_slot1_3.jpg", "s_entry_slot1_4.jpg",
                                         "weighings.db", "notes.txt", "old_entry_slot1_1.jpg"}));
  EXPECT_EQ(logs_->Count("camera cleanup removed 1 image(s) before upload to keep camera_storage_max_mb "
                         "(ulid=01JULIDPENDING000000000000)"),
            1u);
}

// Images of a weighing whose camera phase is still open are not the cleanup's to take, even
// when the limit stays exceeded; the oldest images of pending weighings go, reported in one
// line with their count.
TEST_F(UploaderTest, CleanupNeverTakesAnOpenCameraPhase) {
  const std::string kb400(300 * 1024, 'j');
  const auto t0 = FromUTC(2026, 3, 5, 7, 0, 0, 0);
  // Running: its row has one image recorded, a second written but not yet recorded.
  auto open = CameraRow("01JULIDOPEN000000000000000", "s", t0);
  open.ImageFiles = {upload::BuildImageName("s", "entry", 1, t0)};
  open.CameraPhaseEndedAt.reset();
  ASSERT_TRUE(weighings_.InsertOne(open));
  ASSERT_TRUE(Query("UPDATE weighings SET CameraPhaseEndedAt = NULL WHERE ULID = '01JULIDOPEN000000000000000'").empty());
  WriteImage(open.ImageFiles[0], kb400);
  WriteImage(upload::BuildImageName("s", "exit", 1, t0), kb400);
  for (int i = 0; i < 3; ++i) {
    auto name = upload::BuildImageName("s", "entry", 1, t0 + std::chrono::seconds(i + 1));
    WriteImage(name, kb400);
    fs::last_write_time(storage_ / name, fs::file_time_type::clock::now() + std::chrono::seconds(i));
    AddJob(fmt::format("01JULIDPEND00000000000000{}", i), {name});
  }
  for (const auto& n : {upload::BuildImageName("s", "entry", 1, t0), upload::BuildImageName("s", "exit", 1, t0)})
    fs::last_write_time(storage_ / n, fs::file_time_type::clock::now() - std::chrono::hours(1));

  auto o = Opts();
  o.storageMaxMB = 1;
  Make(o)->cleanupStorage();

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(storage_)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{upload::BuildImageName("s", "entry", 1, t0), upload::BuildImageName("s", "exit", 1, t0),
                                         upload::BuildImageName("s", "entry", 1, t0 + 3s)}));
  EXPECT_EQ(logs_->Count("camera cleanup removed 2 image(s) before upload to keep camera_storage_max_mb "
                         "(ulid=01JULIDPEND000000000000000,01JULIDPEND000000000000001)"),
            1u);
}

// The task: a wake-up through Trigger starts a run without waiting for the interval.
TEST_F(UploaderTest, TriggerWakesTask) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULIDTRIGGER00000000000A", {"a_entry_slot1_1.jpg"});
  upload::MarkTriggerStarted(true);
  {
    auto up = Make();  // interval 1 h
    up->Run(ctx_);
    upload::Trigger();
    EXPECT_TRUE(sim_->WaitFor(
        [&] { return RowOf("01JULIDTRIGGER00000000000A", "ImagesSentAt IS NOT NULL") == storetest::Rows{{"1"}}; }, 30s));
  }
  upload::MarkTriggerStarted(false);
  EXPECT_EQ(sim_->Count(Service::Upload), 1u);
}

}  // namespace

namespace {

// Without a core API the directory limit still holds, on the same period.
TEST_F(UploaderTest, DisabledUploadsStillKeepDirectoryLimit) {
  const std::string kb700(700 * 1024, 'j');
  WriteImage("s_entry_slot1_1.jpg", kb700);
  fs::last_write_time(storage_ / "s_entry_slot1_1.jpg", fs::file_time_type::clock::now() - 100s);
  WriteImage("s_entry_slot1_2.jpg", kb700);
  auto o = Opts();
  o.coreAPIURL.clear();
  o.interval = 50ms;
  o.storageMaxMB = 1;
  auto up = Make(o);
  ASSERT_FALSE(up->UploadsEnabled());
  up->Run(ctx_);
  EXPECT_TRUE(sim_->WaitFor([&] { return !fs::exists(storage_ / "s_entry_slot1_1.jpg"); }, 30s));
  EXPECT_TRUE(fs::exists(storage_ / "s_entry_slot1_2.jpg"));
  EXPECT_EQ(sim_->Requests().size(), 0u);
}

}  // namespace

namespace {

using upload::Failure;

// Accepts each connection and resets it once the request is in, as a proxy that cuts a
// request off does.
class ResettingPeer {
 public:
  ResettingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Reset once the request has come in: the core API was reached, its answer never comes.
        char buf[512];
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)::recv(c, buf, sizeof buf, 0);
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
      }
    });
  }
  ~ResettingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

const char* failureName(Failure f) {
  switch (f) {
    case Failure::Counted: return "counted";
    case Failure::Unavailable: return "unavailable";
    case Failure::Cancelled: return "cancelled";
    case Failure::Transfer: return "transfer";
    case Failure::Login: return "login";
    case Failure::Database: return "database";
  }
  return "?";
}

// Which failures use up an attempt, as the uploader meets them: answers of the login, the
// upload and the plate update, and requests that get no answer at all.
TEST_F(UploaderTest, ClassifiesFailures) {
  WriteImage("a_entry_slot1_1.jpg");
  store::WeighingsItem job;
  job.ID = 1;
  job.ULID = "01JULIDCLASS00000000000000";
  job.ImageFiles = {"a_entry_slot1_1.jpg"};
  job.LicensePlate = "AB123";
  job.UploadID = "up-9";
  auto call = [&](upload::Uploader& up, Service svc, const common::ContextPtr& ctx) {
    return svc == Service::Plate ? up.sendLicensePlate(ctx, job) : up.sendJob(ctx, job);
  };

  struct StatusCase {
    Service scripted;  // the request that gets the answer
    int status;
    int times;
    Failure want;
  };
  const StatusCase statuses[] = {
      {Service::Login, 503, 1, Failure::Unavailable}, {Service::Login, 502, 1, Failure::Unavailable},
      {Service::Login, 504, 1, Failure::Unavailable}, {Service::Login, 429, 1, Failure::Unavailable},
      {Service::Login, 500, 1, Failure::Login},       {Service::Login, 401, 1, Failure::Login},
      {Service::Login, 302, 1, Failure::Login},       {Service::Upload, 302, 1, Failure::Counted},
      {Service::Upload, 503, 1, Failure::Unavailable}, {Service::Upload, 429, 1, Failure::Unavailable},
      {Service::Upload, 500, 1, Failure::Counted},    {Service::Upload, 400, 1, Failure::Counted},
      {Service::Upload, 422, 1, Failure::Counted},    {Service::Upload, 401, 2, Failure::Login},
      {Service::Upload, 403, 2, Failure::Login},      {Service::Plate, 301, 1, Failure::Counted},
      {Service::Plate, 504, 1, Failure::Unavailable}, {Service::Plate, 422, 1, Failure::Counted},
  };
  for (const auto& c : statuses) {
    sim_->ClearScripts();
    sim_->Script(c.scripted, {c.status, R"({"message":"scripted"})"}, c.times);
    auto up = Make();
    Service call_as = c.scripted == Service::Login ? Service::Upload : c.scripted;
    auto st = call(*up, call_as, ctx_);
    ASSERT_FALSE(st) << ServiceName(c.scripted) << " " << c.status;
    EXPECT_STREQ(failureName(upload::classifyFailure(st.error())), failureName(c.want))
        << ServiceName(c.scripted) << " " << c.status << ": " << st.error().Text();
  }
  sim_->ClearScripts();

  // No answer at all, at the login or at the job's own request.
  ResettingPeer resetting;
  testsupport::Listener silent;
  auto cancelled = common::Context::WithCancel(common::Context::Background());
  cancelled->Cancel();
  struct TransportCase {
    const char* what;
    std::string url;
    bool loginFirst;  // log in at a core API that is then stopped
    common::ContextPtr ctx;
    std::string image;
    Failure want;
  };
  const TransportCase transports[] = {
      {"refused", "http://127.0.0.1:" + testsupport::ClosedPort(), false, ctx_, "", Failure::Unavailable},
      // The login went out and got no answer: the login failed, the core API was reached.
      {"reset", resetting.URL(), false, ctx_, "", Failure::Login},
      {"time-out", "http://127.0.0.1:" + silent.Port(), false, ctx_, "", Failure::Login},
      {"TLS handshake", "https://127.0.0.1:" + std::to_string(sim_->Port()), false, ctx_, "", Failure::Unavailable},
      {"job refused after login", "", true, ctx_, "", Failure::Unavailable},
      {"missing image", sim_->URL(), false, ctx_, "gone_entry_slot1_1.jpg", Failure::Counted},
      {"stopping", sim_->URL(), false, cancelled, "", Failure::Cancelled},
  };
  for (const auto& c : transports) {
    auto o = Opts();
    o.requestTimeout = 300ms;
    o.coreAPIURL = c.url;
    auto up = Make(o);
    store::WeighingsItem j = job;
    if (!c.image.empty()) j.ImageFiles = {c.image};
    std::unique_ptr<coresim::CoreSim> going;
    if (c.loginFirst) {
      going = std::make_unique<coresim::CoreSim>();
      o.coreAPIURL = going->URL();
      up = Make(o);
      ASSERT_TRUE(up->login(ctx_));
      going->Stop();
    }
    auto st = up->sendJob(c.ctx, j);
    ASSERT_FALSE(st) << c.what;
    EXPECT_STREQ(failureName(upload::classifyFailure(st.error())), failureName(c.want))
        << c.what << ": " << st.error().Text();
  }

  // The job's own request went out and got no answer in time, or was reset after it went
  // out: the core API was reached, the job may be at fault.
  {
    auto o = Opts();
    o.requestTimeout = 200ms;
    auto up = Make(o);
    ASSERT_TRUE(up->login(ctx_));
    sim_->Script(Service::Upload, {200, "", "", 2s, true});
    auto st = up->sendJob(ctx_, job);
    ASSERT_FALSE(st);
    EXPECT_STREQ(failureName(upload::classifyFailure(st.error())), "transfer") << st.error().Text();
    EXPECT_NE(st.error().Text().find("no progress for 200ms"), std::string::npos) << st.error().Text();
    sim_->ClearScripts();
  }
}

// A core API that refuses connections while two weighings and a plate wait: nothing is
// counted, one warning, the rest of the run is skipped; once it is back, all goes through.
TEST_F(UploaderTest, RefusedCoreAPIUsesNoAttempt) {
  WriteImage("a_entry_slot1_1.jpg");
  WriteImage("a_entry_slot1_2.jpg");
  AddJob("01JULIDREFUSED00000000000A", {"a_entry_slot1_1.jpg"});
  AddJob("01JULIDREFUSED00000000000B", {"a_entry_slot1_2.jpg"});
  auto plateRow = CameraRow("01JULIDREFUSED00000000000C", "scale-1", common::Now());
  ASSERT_TRUE(weighings_.InsertOne(plateRow));
  ASSERT_TRUE(weighings_.UpdateUploadResult(3, "stored", "up-1", false));  // known once the API is back
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("01JULIDREFUSED00000000000C", "k1", "AB123", common::Now()));
  const int port = sim_->Port();
  sim_->Stop();
  auto up = Make();  // pause between attempts 10 s: a counted failure would show in time too

  auto start = std::chrono::steady_clock::now();
  up->runOnce(ctx_);

  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(Query("SELECT ImageSendAttempts, ImagesSentAt, LicensePlateSendAttempts FROM weighings ORDER BY id"),
            (storetest::Rows{{"0", "<null>", "<null>"}, {"0", "<null>", "<null>"}, {"0", "<null>", "<null>"}}));
  EXPECT_EQ(logs_->Count("camera upload paused: core API unavailable: POST "), 1u);
  EXPECT_TRUE(logs_->Has("camera upload uploading (id=1,"));
  EXPECT_FALSE(logs_->Has("camera upload uploading (id=2,"));
  EXPECT_FALSE(logs_->Has("camera upload send failed"));
  EXPECT_FALSE(logs_->Has("camera license plate upload started"));

  coresim::Options so;
  so.port = port;
  coresim::CoreSim back(so);
  up->runOnce(ctx_);
  EXPECT_EQ(Query("SELECT ImageSendAttempts, ImagesSentAt IS NOT NULL FROM weighings WHERE id < 3 ORDER BY id"),
            (storetest::Rows{{"0", "1"}, {"0", "1"}}));
  EXPECT_EQ(back.Count(Service::Upload), 2u);
  EXPECT_EQ(back.Plates(), (std::map<std::string, std::string>{{"up-1", "AB123"}}));
}

// Four answers 503 end four runs without a count; the fifth run uploads.
TEST_F(UploaderTest, ServiceUnavailableRunsThenSuccess) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULID503000000000000000A", {"a_entry_slot1_1.jpg"});
  sim_->Script(Service::Upload, {503, R"({"message":"restarting"})"}, 4);
  auto up = Make();
  for (int run = 1; run <= 4; ++run) {
    up->runOnce(ctx_);
    EXPECT_EQ(RowOf("01JULID503000000000000000A", "ImageSendAttempts, ImagesSentAt"), (storetest::Rows{{"0", "<null>"}}))
        << "run " << run;
  }
  // Quotes of the answer are escaped in the log line.
  EXPECT_EQ(logs_->Count("camera upload paused: core API unavailable: unexpected status 503: {"), 4u);
  up->runOnce(ctx_);
  EXPECT_EQ(RowOf("01JULID503000000000000000A", "ImageSendAttempts, ImagesSentAt IS NOT NULL, UploadID"),
            (storetest::Rows{{"0", "1", "up-1"}}));
  EXPECT_EQ(sim_->Count(Service::Upload), 5u);
}

// After a run that found the core API unavailable, wake-ups wait for the next tick.
TEST_F(UploaderTest, PausedTaskWaitsForTheTick) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULIDPAUSE0000000000000A", {"a_entry_slot1_1.jpg"});
  sim_->Script(Service::Upload, {503, ""});
  auto o = Opts();
  o.interval = 600ms;
  upload::MarkTriggerStarted(true);
  {
    auto up = Make(o);
    auto start = std::chrono::steady_clock::now();
    up->Run(ctx_);
    upload::Trigger();
    ASSERT_TRUE(logs_->WaitFor("camera upload paused", 30s));
    upload::Trigger();
    ASSERT_TRUE(sim_->WaitFor(
        [&] { return RowOf("01JULIDPAUSE0000000000000A", "ImagesSentAt IS NOT NULL") == storetest::Rows{{"1"}}; }, 30s));
    auto uploads = sim_->Requests();
    EXPECT_GE(uploads.back().at - start, 600ms);
  }
  upload::MarkTriggerStarted(false);
  EXPECT_EQ(RowOf("01JULIDPAUSE0000000000000A", "ImageSendAttempts"), (storetest::Rows{{"0"}}));
  EXPECT_EQ(sim_->Count(Service::Upload), 2u);
}

// A database that refuses writes: the answer of an upload, its mark or the count of a
// failure cannot be stored. The run ends there (the next retries), so each run sends at most
// one request, and nothing is counted or marked that did not happen.
TEST_F(UploaderTest, DatabaseTroubleEndsTheRun) {
  struct Case {
    const char* what;
    const char* refusedColumn;  // an update of it fails
    std::optional<coresim::Scripted> answer;
    std::string warning;
  };
  const Case cases[] = {
      {"answer", "UploadID", std::nullopt, "camera upload result store failed (id="},
      {"mark sent", "ImagesSentAt", coresim::Scripted{200, ""}, "camera upload mark failed (id="},
      {"count failure", "ImageSendAttempts", coresim::Scripted{500, "boom"}, "camera upload mark failed (id="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Query("DROP TRIGGER IF EXISTS refuse");
    Query("DELETE FROM weighings");
    WriteImage("a_entry_slot1_1.jpg");
    WriteImage("a_entry_slot1_2.jpg");
    AddJob("01JULIDSTORE0000000000000A", {"a_entry_slot1_1.jpg"});
    AddJob("01JULIDSTORE0000000000000B", {"a_entry_slot1_2.jpg"});
    Query(fmt::format("CREATE TRIGGER refuse BEFORE UPDATE OF {} ON weighings "
                      "BEGIN SELECT RAISE(ABORT, 'disk is read-only'); END",
                      c.refusedColumn));
    sim_->ClearScripts();
    if (c.answer) sim_->Script(Service::Upload, *c.answer, -1);
    auto o = Opts();
    o.retryPause = 1ms;
    auto up = Make(o);
    logs_->Clear();
    const auto before = sim_->Count(Service::Upload);
    for (int run = 1; run <= 3; ++run) {
      EXPECT_FALSE(up->runOnce(ctx_));
      EXPECT_EQ(sim_->Count(Service::Upload) - before, static_cast<std::size_t>(run)) << "run " << run;
    }
    EXPECT_EQ(Query("SELECT ImagesSentAt, ImageSendAttempts FROM weighings ORDER BY id"),
              (storetest::Rows{{"<null>", "0"}, {"<null>", "0"}}));
    EXPECT_EQ(logs_->Count(c.warning), 3u);
    EXPECT_TRUE(logs_->Has("disk is read-only"));
    EXPECT_FALSE(logs_->Has("camera upload succeeded"));
  }
  Query("DROP TRIGGER refuse");
}

// A success answer past the cap is a sent upload without upload id, never a repeated one.
TEST_F(UploaderTest, OversizedSuccessAnswerCountsAsSent) {
  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULIDBIG00000000000000AA", {"a_entry_slot1_1.jpg"});
  sim_->Script(Service::Upload, {200, R"({"uploadId":"up-big","pad":")" + std::string(64 << 10, 'x') + R"("})"});
  auto o = Opts();
  o.maxResponseBytes = 4096;
  auto up = Make(o);
  up->runOnce(ctx_);
  up->runOnce(ctx_);
  EXPECT_EQ(sim_->Count(Service::Upload), 1u);
  EXPECT_EQ(RowOf("01JULIDBIG00000000000000AA", "ImagesSentAt IS NOT NULL, ImageSendAttempts, UploadID"),
            (storetest::Rows{{"1", "0", "<null>"}}));
  EXPECT_TRUE(logs_->Has("camera upload response decode failed (ulid=01JULIDBIG00000000000000AA): answer larger than 4096 bytes"));
}

// Text that is not UTF-8: a credential turns uploads off with one line naming the setting
// (never its value); a plate goes out with replacement characters.
TEST_F(UploaderTest, TextThatIsNotUTF8) {
  auto o = Opts();
  o.password = "gr\xfc\xdf-geheim";  // Latin-1
  auto off = Make(o);
  EXPECT_FALSE(off->UploadsEnabled());
  EXPECT_EQ(logs_->Count("camera upload disabled (core_api_password is not valid UTF-8)"), 1u);
  EXPECT_FALSE(logs_->Has("geheim"));

  WriteImage("a_entry_slot1_1.jpg");
  AddJob("01JULIDPLATE00000000000000", {"a_entry_slot1_1.jpg"});
  auto up = Make();
  up->runOnce(ctx_);
  ASSERT_TRUE(weighings_.TryFinalizeLicensePlate("01JULIDPLATE00000000000000", "k1", "AB123", common::Now()));
  Query("UPDATE weighings SET LicensePlate = CAST(X'4142C33132FF' AS TEXT)");  // "AB", a cut sequence, "12", 0xFF
  up->runOnce(ctx_);
  EXPECT_EQ(sim_->Plates(), (std::map<std::string, std::string>{{"up-1", "AB\xEF\xBF\xBD" "12\xEF\xBF\xBD"}}));
  EXPECT_EQ(RowOf("01JULIDPLATE00000000000000", "LicensePlateSentAt IS NOT NULL"), (storetest::Rows{{"1"}}));
}

// Start with a core_api_username in Latin-1 (as from a .env file): one line, uploads off,
// and the directory is still kept: an unfinished image file left by a cut capture goes.
TEST_F(UploaderTest, StartWithLatin1CredentialKeepsDirectoryOnly) {
  const std::string stale = upload::TempImageName("s_entry_slot1_1.jpg", "00000000000000aa");
  const std::string fresh = upload::TempImageName("s_entry_slot1_2.jpg", "00000000000000bb");
  WriteImage(stale);
  WriteImage(fresh);
  fs::last_write_time(storage_ / stale, fs::file_time_type::clock::now() - 60s);
  // A weighing waiting to be sent: an uploader that stayed on would log in for it.
  WriteImage("s_entry_slot1_3.jpg");
  AddJob("01JULIDLATIN00000000000001", {"s_entry_slot1_3.jpg"});
  configs::GlobalConfig cfg;
  cfg.StoragePath = storage_.string();
  cfg.CoreAPIURL = sim_->URL();
  cfg.CoreAPIUsername = "m\xfcller";
  cfg.CoreAPIPassword = "secret";
  cfg.CameraUploadIntervalSec = 1;

  upload::Start(ctx_, cfg);
  upload::Trigger();

  EXPECT_EQ(logs_->Count("camera upload disabled (core_api_username is not valid UTF-8)"), 1u);
  EXPECT_FALSE(fs::exists(storage_ / stale));
  EXPECT_TRUE(fs::exists(storage_ / fresh));
  EXPECT_TRUE(logs_->Has("camera cleanup removed unfinished image file " + stale));
  // The next tick's clean-up takes one more left-over: a tick has passed since the trigger,
  // and an uploader still on would have sent by then.
  const std::string later = upload::TempImageName("s_entry_slot1_4.jpg", "00000000000000cc");
  WriteImage(later);
  fs::last_write_time(storage_ / later, fs::file_time_type::clock::now() - 60s);
  EXPECT_TRUE(logs_->WaitFor("camera cleanup removed unfinished image file " + later, 10s));
  EXPECT_FALSE(logs_->Has("camera upload run started"));
  EXPECT_EQ(sim_->Requests().size(), 0u);
}

// The clean-up counts exactly the names the capture makes and removes unfinished image
// files once older than the camera time limit, whatever the size limit.
TEST_F(UploaderTest, CleanupTable) {
  const auto t0 = common::SysTime(std::chrono::nanoseconds(1714564800500000000LL));
  const std::string kb400(400 << 10, 'j');
  struct Case {
    std::string name;
    int secondsAgo;
    bool kept;
  };
  const std::string newest = upload::BuildImageName("scale-1", "entry", 1, t0);
  const Case cases[] = {
      // Images, oldest first: the three oldest go (5 × 400 KiB against 1 MiB).
      {upload::BuildImageName("scale-1", "", 1, t0), 500, false},
      {upload::BuildImageName("scale-1", "lane_a", 2, t0), 400, false},
      {upload::BuildImageName("../../etc", "a/b", 3, t0), 300, false},
      {upload::BuildImageName("a|b", "c\nd", 4, t0), 200, true},
      {newest, 100, true},
      // Unfinished files: gone when older than the camera time limit, kept while younger.
      {upload::TempImageName(newest, "0123456789abcdef"), 2, false},
      {upload::TempImageName(upload::BuildImageName("scale-1", "", 0, t0), "fedcba9876543210"), 0, true},
      // Foreign files stay, however old.
      {"weighings.db", 9000, true},
      {"notes.jpg", 9000, true},
      {".notes.jpg.0123456789abcdef.tmp", 9000, true},
      {"." + newest + ".tmp", 9000, true},
  };
  for (const auto& c : cases) {
    WriteImage(c.name, kb400);
    fs::last_write_time(storage_ / c.name, fs::file_time_type::clock::now() - std::chrono::seconds(c.secondsAgo));
  }
  auto o = Opts();
  o.storageMaxMB = 1;
  o.cameraTimeout = 1s;
  Make(o)->cleanupStorage();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(storage_ / c.name), c.kept) << c.name;

  // No size limit: unfinished files still go.
  const std::string left = upload::TempImageName(newest, "00000000000000ff");
  WriteImage(left);
  fs::last_write_time(storage_ / left, fs::file_time_type::clock::now() - 5s);
  o.storageMaxMB = 0;
  Make(o)->cleanupStorage();
  EXPECT_FALSE(fs::exists(storage_ / left));
  EXPECT_TRUE(fs::exists(storage_ / newest));
}

}  // namespace

namespace {

// A backlog of 25 drains on one wake-up: two full batches chain into the next run, the
// third, short one ends the chain.
TEST_F(UploaderTest, FullBatchesChainUntilTheBacklogIsEmpty) {
  for (int i = 0; i < 25; ++i) {
    const std::string name = fmt::format("a_entry_slot1_{}.jpg", i);
    WriteImage(name);
    AddJob(fmt::format("01JULIDBACKLOG00000000{:04d}", i), {name});
  }
  upload::MarkTriggerStarted(true);
  {
    auto up = Make();  // interval 1 h: only the wake-up runs
    up->Run(ctx_);
    upload::Trigger();
    EXPECT_TRUE(sim_->WaitFor([&] { return Query("SELECT COUNT(*) FROM weighings WHERE ImagesSentAt IS NULL") ==
                                           storetest::Rows{{"0"}}; },
                              30s));
  }
  upload::MarkTriggerStarted(false);
  EXPECT_EQ(sim_->Count(Service::Upload), 25u);
  EXPECT_EQ(logs_->Count("camera upload run started"), 3u);
}

// A failure in a full batch ends the chain: the rest waits for the next tick.
TEST_F(UploaderTest, FailureEndsTheChainUntilTheTick) {
  for (int i = 0; i < 25; ++i) {
    const std::string name = fmt::format("a_entry_slot1_{}.jpg", i);
    WriteImage(name);
    AddJob(fmt::format("01JULIDCHAINFAIL000000{:04d}", i), {name});
  }
  sim_->Script(Service::Upload, {500, ""});
  auto o = Opts();
  o.interval = 3s;  // the first run ends well before the tick, even on a loaded machine
  o.retryPause = 1ms;
  upload::MarkTriggerStarted(true);
  {
    auto up = Make(o);
    auto start = std::chrono::steady_clock::now();
    up->Run(ctx_);
    upload::Trigger();
    ASSERT_TRUE(sim_->WaitFor([&] { return Query("SELECT COUNT(*) FROM weighings WHERE ImagesSentAt IS NULL") ==
                                           storetest::Rows{{"0"}}; },
                              30s));
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto& r : sim_->Requests())
      if (r.service == Service::Upload) at.push_back(r.at);
    ASSERT_EQ(at.size(), 26u);  // the failed first attempt, then 25 successes
    // The first run took 11 requests; the 12th waited for the tick.
    EXPECT_LT(at[10] - start, o.interval);
    EXPECT_GE(at[11] - start, o.interval);
  }
  upload::MarkTriggerStarted(false);
}

// What a single run says about the next: only a full batch without a failure asks for more.
TEST_F(UploaderTest, RunAsksForMoreOnlyAfterAFullCleanBatch) {
  struct Case {
    const char* what;
    int jobs;
    int plates;  // uploaded rows waiting for their plate update
    int uploadStatus;  // scripted once for the first upload, 0 for none
    bool more;
  };
  const Case cases[] = {
      {"full batch of images", 10, 0, 0, true},
      {"short batch", 9, 0, 0, false},
      {"full batch of plates only", 0, 10, 0, true},
      {"counted failure in a full batch", 10, 0, 500, false},
      {"core API unavailable", 10, 0, 503, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Query("DELETE FROM weighings");
    for (int i = 0; i < c.jobs; ++i, ++n) {
      const std::string name = fmt::format("a_entry_slot1_{}.jpg", n);
      WriteImage(name);
      AddJob(fmt::format("01JULIDMORE00000000000{:04d}", n), {name});
    }
    auto o = Opts();
    o.retryPause = 1ms;
    auto up = Make(o);
    if (c.plates > 0) {
      // Uploaded first, so that the core API knows their upload ids.
      std::vector<std::string> ulids;
      for (int i = 0; i < c.plates; ++i, ++n) {
        const std::string name = fmt::format("a_entry_slot1_{}.jpg", n);
        WriteImage(name);
        ulids.push_back(fmt::format("01JULIDMORE00000000000{:04d}", n));
        AddJob(ulids.back(), {name});
      }
      up->runOnce(ctx_);
      for (const auto& ulid : ulids) {
        auto assigned = weighings_.TryFinalizeLicensePlate(ulid, "k-" + ulid, "AB123", common::Now());
        ASSERT_TRUE(assigned && *assigned);
      }
    }
    if (c.uploadStatus != 0) sim_->Script(Service::Upload, {c.uploadStatus, ""});
    EXPECT_EQ(up->runOnce(ctx_), c.more);
  }
}

// Images go out as they are on disk, byte for byte: every byte value, an empty file and
// one larger than any single read.
TEST_F(UploaderTest, ImagesAreSentByteForByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string large;
  for (int i = 0; large.size() < 300 * 1024 + 7; ++i) large += all.substr(i % 7) + std::to_string(i);
  const std::vector<std::pair<std::string, std::string>> images = {
      {"s_entry_slot1_1.jpg", all}, {"s_exit_slot2_1.jpg", ""}, {"s_rear_slot3_1.jpg", large}};
  std::vector<std::string> names;
  for (const auto& [name, content] : images) {
    WriteImage(name, content);
    names.push_back(name);
  }
  AddJob("01JULIDBYTES0000000000000A", names);

  Make()->runOnce(ctx_);

  auto uploads = sim_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : uploads[0].parts) {
    if (p.filename.empty()) continue;
    std::ifstream in(p.storedPath, std::ios::binary);
    got.emplace_back(p.filename, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  EXPECT_TRUE(got == images) << "parts differ from the files on disk";
}

}  // namespace

namespace {

class UploaderRunTest : public UploaderTest {};

// A weighing whose own upload gets no answer in time does not hold the others: the run moves
// on, and the cut-off counts as an attempt only because the core API took the others.
TEST_F(UploaderRunTest, CutOffUploadMovesOnAndCountsOnlyWhenOthersGetThrough) {
  for (const char* n : {"a_entry_slot1_1.jpg", "a_entry_slot1_2.jpg", "a_entry_slot1_3.jpg"}) WriteImage(n);
  AddJob("01JULIDSLOW00000000000000A", {"a_entry_slot1_1.jpg"});
  AddJob("01JULIDSLOW00000000000000B", {"a_entry_slot1_2.jpg"});
  AddJob("01JULIDSLOW00000000000000C", {"a_entry_slot1_3.jpg"});
  sim_->DelayULID("01JULIDSLOW00000000000000A", 1500ms);
  auto o = Opts();
  o.requestTimeout = 300ms;
  auto up = Make(o);

  up->runOnce(ctx_);

  EXPECT_EQ(Query("SELECT ULID, ImagesSentAt IS NOT NULL, ImageSendAttempts FROM weighings ORDER BY id"),
            (storetest::Rows{{"01JULIDSLOW00000000000000A", "0", "1"},
                             {"01JULIDSLOW00000000000000B", "1", "0"},
                             {"01JULIDSLOW00000000000000C", "1", "0"}}));
  EXPECT_TRUE(logs_->Has("camera upload send failed (id=1, ulid=01JULIDSLOW00000000000000A, attempt=1/3): POST "));
  EXPECT_TRUE(logs_->Has("no progress for 300ms"));

  sim_->DelayULID("01JULIDSLOW00000000000000A", 0ms);
  up->runOnce(ctx_);
  EXPECT_EQ(RowOf("01JULIDSLOW00000000000000A", "ImagesSentAt IS NOT NULL, ImageSendAttempts"),
            (storetest::Rows{{"1", "1"}}));
}

// Two requests in a row cut off with nothing through: the line, not the jobs, is the
// problem. The run ends with no count; the next takes the untried job first, then the others
// in the order they were last tried.
TEST_F(UploaderRunTest, TwoCutOffsInARowEndTheRunAndTheNextStartsWithTheUntried) {
  for (const char* n : {"a_entry_slot1_1.jpg", "a_entry_slot1_2.jpg", "a_entry_slot1_3.jpg"}) WriteImage(n);
  AddJob("01JULIDCUT000000000000000A", {"a_entry_slot1_1.jpg"});
  AddJob("01JULIDCUT000000000000000B", {"a_entry_slot1_2.jpg"});
  AddJob("01JULIDCUT000000000000000C", {"a_entry_slot1_3.jpg"});
  sim_->DelayULID("01JULIDCUT000000000000000A", 1500ms);
  sim_->DelayULID("01JULIDCUT000000000000000B", 1500ms);
  auto o = Opts();
  o.requestTimeout = 300ms;
  auto up = Make(o);

  EXPECT_FALSE(up->runOnce(ctx_));
  EXPECT_EQ(Query("SELECT ImagesSentAt IS NOT NULL, ImageSendAttempts FROM weighings ORDER BY id"),
            (storetest::Rows{{"0", "0"}, {"0", "0"}, {"0", "0"}}));
  EXPECT_EQ(logs_->Count("camera upload paused: core API unavailable: two requests in a row cut off: "), 1u);
  EXPECT_FALSE(logs_->Has("camera upload uploading (id=3,"));

  logs_->Clear();
  up->runOnce(ctx_);
  std::vector<std::string> order;
  for (const auto& l : logs_->Lines()) {
    auto at = l.find("camera upload uploading (id=");
    if (at != std::string::npos) order.push_back(l.substr(at + 28, 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"3", "1", "2"}));
  // C went through, so the cut-offs of A and B count now.
  EXPECT_EQ(Query("SELECT ImagesSentAt IS NOT NULL, ImageSendAttempts FROM weighings ORDER BY id"),
            (storetest::Rows{{"0", "1"}, {"0", "1"}, {"1", "0"}}));
}

// A large image over a slow line: the limit is on a stall, so an upload that keeps moving
// is never cut, however long it takes in all.
TEST_F(UploaderRunTest, SlowLineIsNotCutWhileItMoves) {
  coresim::Options so;
  so.readBytesPerSecond = 256 * 1024;
  so.storeDir = (dir_ / "slow").string();
  coresim::CoreSim slow(so);
  const std::string image(600 * 1024, 'i');
  WriteImage("a_entry_slot1_1.jpg", image);
  AddJob("01JULIDLINE00000000000000A", {"a_entry_slot1_1.jpg"});
  auto o = Opts();
  o.coreAPIURL = slow.URL();
  o.requestTimeout = 400ms;
  auto up = Make(o);

  auto start = std::chrono::steady_clock::now();
  up->runOnce(ctx_);

  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // the line's pace, well past the limit
  EXPECT_EQ(RowOf("01JULIDLINE00000000000000A", "ImagesSentAt IS NOT NULL, ImageSendAttempts"),
            (storetest::Rows{{"1", "0"}}));
  auto uploads = slow.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  ASSERT_EQ(uploads[0].parts.back().size, image.size());
}

// A camera phase left open by a capture that is no longer running (its end could not be
// recorded) is closed by the next run, with the images of that weighing on disk, and sent.
// One that is running is left alone.
TEST_F(UploaderRunTest, RunClosesAbandonedCameraPhases) {
  const auto t0 = FromUTC(2026, 3, 5, 7, 0, 0, 0);
  auto add = [&](const std::string& ulid, common::SysTime t) {
    auto row = CameraRow(ulid, "scale-1", t);
    ASSERT_TRUE(weighings_.InsertOne(row));
    Query("UPDATE weighings SET CameraPhaseEndedAt = NULL WHERE ULID = '" + ulid + "'");
    WriteImage(upload::BuildImageName("scale-1", "entry", 1, t), "IMG-" + ulid);
  };
  add("01JULIDABANDONED000000000A", t0);
  add("01JULIDRUNNING0000000000000", t0 + 1s);
  upload::BeginCapture("01JULIDRUNNING0000000000000");
  auto up = Make();

  up->runOnce(ctx_);
  upload::EndCapture("01JULIDRUNNING0000000000000");

  EXPECT_EQ(Query("SELECT ULID, ImageFiles, CameraPhaseEndedAt IS NOT NULL, ImagesSentAt IS NOT NULL FROM weighings "
                  "ORDER BY id"),
            (storetest::Rows{{"01JULIDABANDONED000000000A", upload::BuildImageName("scale-1", "entry", 1, t0), "1", "1"},
                             {"01JULIDRUNNING0000000000000", "", "0", "0"}}));
  EXPECT_TRUE(logs_->Has("camera phase closed by the uploader (ulid=01JULIDABANDONED000000000A, images=1)"));
}

// An answer without an upload id (a duplicate, say) keeps the id already stored: the plate
// update needs it.
TEST_F(UploaderRunTest, AnswerWithoutIdKeepsTheStoredOne) {
  auto id = AddJob("01JULIDKEEP00000000000000A", {});
  ASSERT_TRUE(weighings_.UpdateUploadResult(id, "stored", "up-7", false));
  ASSERT_TRUE(weighings_.UpdateUploadResult(id, "duplicate", "", true));
  EXPECT_EQ(RowOf("01JULIDKEEP00000000000000A", "UploadStatus, UploadID, UploadDuplicate"),
            (storetest::Rows{{"duplicate", "up-7", "1"}}));
}

}  // namespace

namespace {

// Every name the capture's builder makes for hostile identifiers and positions is counted by
// the cleanup as an image and sent by the uploader under that very name.
TEST_F(UploaderTest, HostileNamesGoThroughCleanupAndUpload) {
  const struct {
    std::string service, position;
  } cases[] = {{"lane-a", "gate \"b\""}, {"s\"1", "entry"}, {"a/b", "in\\out"}, {"x|y", "c\nd"}, {"süd", "tor\t1"}};
  const auto t0 = FromUTC(2026, 3, 5, 7, 0, 0, 0);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto name = upload::BuildImageName(cases[i].service, cases[i].position, 1, t0 + std::chrono::seconds(i));
    WriteImage(name, std::string(600 * 1024, static_cast<char>('a' + i)));
    AddJob(fmt::format("01JULIDHOSTILE00000000000{}", i), {name});
    names.push_back(name);
  }
  WriteImage("a_entry_slot1_1.jpg", std::string(600 * 1024, 'z'));  // uploaded: the one to go
  auto sent = AddJob("01JULIDHOSTILESENT00000000", {"a_entry_slot1_1.jpg"});
  ASSERT_TRUE(weighings_.MarkImagesSent(sent, common::Now()));
  fs::last_write_time(storage_ / "a_entry_slot1_1.jpg", fs::file_time_type::clock::now() - std::chrono::hours(1));

  auto o = Opts();
  o.storageMaxMB = 3;  // 3.5 MB of images: the cleanup must count the hostile names to act
  auto up = Make(o);
  up->cleanupStorage();
  EXPECT_FALSE(fs::exists(storage_ / "a_entry_slot1_1.jpg"));
  for (const auto& n : names) EXPECT_TRUE(fs::exists(storage_ / n)) << n;

  up->runOnce(ctx_);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM weighings WHERE ImagesSentAt IS NULL OR ImageSendAttempts > 0"),
            (storetest::Rows{{"0"}}));
  std::set<std::string> received;
  for (const auto& u : sim_->Uploads())
    for (const auto& p : u.parts)
      if (p.name == "images") received.insert(p.filename);
  EXPECT_EQ(received, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
