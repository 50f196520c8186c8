/*
 * Exercises reading, setting, settling, caching and background refreshing of a camera's zoom
 * against fake HTTP cameras. A test scripts a fake's answer under its lock, calls the optics
 * function, then checks the returned value or error text, the requests in the hit log and the log
 * lines. The zoom cache and the optics lock are reached through free functions rather than the
 * fixture, so they are shared state, and the fake cameras get their positions through Unique.
 * Waits are cut to milliseconds where a test depends on them, and elapsed times are checked
 * against bounds, not exact values.
 */
#include "cameras/optics.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cameras_plates/camera_fake.h"
#include "cameras_plates/fixture.h"
#include "configs/global_config.h"

namespace {

using namespace camtest;

// Whole strings are compared, so member order and the lack of blanks are part of the contract. An
// empty id goes out as "0", a quote in an id is escaped, and a whole number such as 2 has no
// fraction.
TEST(OpticsRequests, SetMagnificationIsCompactJSONInTheAPIOrder) {
  struct Case {
    std::string id;
    double level;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", 2, R"({"apiVersion":"1.2","method":"setMagnification","params":{"optics":[{"magnification":2,"opticsId":"0"}]}})"},
      {"1", 2.5, R"({"apiVersion":"1.2","method":"setMagnification","params":{"optics":[{"magnification":2.5,"opticsId":"1"}]}})"},
      {"a\"b", 0.1, R"({"apiVersion":"1.2","method":"setMagnification","params":{"optics":[{"magnification":0.1,"opticsId":"a\"b"}]}})"},
  };
  for (const auto& c : cases) {
    auto got = cameras::encodeSetMagnificationRequest(c.id, c.level);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // JSON has no notation for infinity, so the encoder must report an error instead of producing
  // text.
  EXPECT_FALSE(cameras::encodeSetMagnificationRequest("1", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(cameras::encodeGetOpticsRequest(), R"({"apiVersion":"1.2","method":"getOptics"})");
}

class OpticsTest : public CameraTest {};

// One camera serves all rows. Every row costs one request, which the count after the loop relies
// on.
TEST_F(OpticsTest, ReadAnswers) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("front"), 2);
  cfg.Auth = {"op", "pw", false};
  struct Case {
    const char* name;
    int status;
    std::string answer;
    std::string wantErr;  // empty: success
    std::string wantId;
    double wantMag;
    bool wantMoving;
    // Empty means the log is not checked for that row, not that nothing may be logged.
    std::string wantLog;
  };
  // The oversized row holds 2 << 20 = 2097152 blanks where a value belongs. It would not decode
  // either, so expecting "exceeds" pins down that the size limit is what gets reported.
  const std::vector<Case> cases = {
      {"first of two entries", 200,
       R"({"data":{"optics":[{"opticsId":"7","magnification":3.5,"zoomMoving":true},{"opticsId":"8","magnification":9}]}})",
       "", "7", 3.5, true, ""},
      {"member names in any case", 200, R"({"DATA":{"Optics":[{"OPTICSID":"2","Magnification":1.25,"zoommoving":false}]}})",
       "", "2", 1.25, false, ""},
      {"camera error", 200, R"({"error":{"code":2104,"message":"Invalid parameter"}})", "axis error: Invalid parameter",
       "", 0, false, "camera optics error (code=2104, message=Invalid parameter)"},
      {"no entries", 200, R"({"data":{"optics":[]}})", "no optics data returned", "", 0, false, ""},
      {"not JSON", 200, "<html>", "decode optics response", "", 0, false, ""},
      {"wrong type", 200, R"({"data":{"optics":[{"magnification":"3"}]}})", "decode optics response", "", 0, false, ""},
      {"status", 503, "busy", "unexpected status 503", "", 0, false, "camera optics http status 503"},
      {"oversized", 200, "{\"data\":" + std::string(2u << 20, ' ') + "}", "exceeds", "", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner scope releases the fake's lock before the request is made, so the test thread
      // does not hold it while the camera has to answer.
      auto lk = cam.Lock();
      cam.opticsStatus = c.status;
      cam.opticsAnswer = c.answer;
    }
    // Without this, a line logged by an earlier row could satisfy a later one.
    logs_->Clear();
    auto st = cameras::getOpticsState(client_, cfg, optics_);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(st->OpticsID, c.wantId);
      // Exact comparison works because 3.5 and 1.25 have exact binary forms.
      EXPECT_EQ(st->Magnification, c.wantMag);
      EXPECT_EQ(st->ZoomMoving, c.wantMoving);
    } else {
      ASSERT_FALSE(st);
      // Only a fragment is matched, which leaves room for details such as the decoder's own
      // message.
      EXPECT_NE(st.error().Text().find(c.wantErr), std::string::npos) << st.error().Text();
    }
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logs_->Has(c.wantLog)) << c.wantLog;
    }
  }
  auto reads = hits_->Of("c");
  // Eight rows give eight reads, so a failed answer, the 503 included, is not tried again.
  ASSERT_EQ(reads.size(), cases.size());
  EXPECT_EQ(reads[0].body, R"({"apiVersion":"1.2","method":"getOptics"})");
  // With the third Auth field false, the credentials already go out with the first request instead
  // of waiting for a challenge.
  EXPECT_EQ(reads[0].authorization, "Basic b3A6cHc=");
}

// A set needs less from the answer than a read: a blank body or plain "OK" passes with status 200.
// An error object fails the call even under status 200.
TEST_F(OpticsTest, SetAnswers) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("front"), 2);
  struct Case {
    std::string answer;
    int status;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"", 200, ""},
      {"OK", 200, ""},
      {R"({"apiVersion":"1.2","data":{}})", 200, ""},
      {R"({"error":{"code":1,"message":"zoom locked"}})", 200, "axis error: zoom locked"},
      {"", 401, "unexpected status 401"},
  };
  for (const auto& c : cases) {
    {
      auto lk = cam.Lock();
      cam.opticsStatus = c.status;
      // An empty answer is sent as one blank, so the first and last rows test a body with nothing
      // but white space.
      cam.opticsAnswer = c.answer.empty() ? " " : c.answer;
    }
    auto st = cameras::setMagnification(client_, cfg, "", 4, optics_);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << c.answer << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.answer;
      EXPECT_EQ(st.error().Text(), c.wantErr);
    }
  }
  auto sets = hits_->Of("c", "setMagnification");
  ASSERT_EQ(sets.size(), cases.size());
  // The empty id passed to setMagnification reached the camera as "0", the same default the
  // encoder test expects.
  EXPECT_EQ(sets[0].opticsId, "0");
  EXPECT_EQ(sets[0].magnification, 4);
}

// The fake counts its challenges, which shows how many rounds a call needed, while the hit log
// shows what it accepted.
TEST_F(OpticsTest, DigestCamera) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("digest"), 2);
  cfg.Auth = {"op", "s3cret", true};
  {
    auto lk = cam.Lock();
    cam.digestUser = "op";
    cam.digestPass = "s3cret";
    cam.magnification = 2.5;
  }
  auto st = cameras::getOpticsState(client_, cfg, optics_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->Magnification, 2.5);
  {
    auto lk = cam.Lock();
    EXPECT_EQ(cam.challenges, 1);
    cam.staleOnce = true;
  }
  // A stale nonce is answered once more, with the same body.
  ASSERT_TRUE(cameras::setMagnification(client_, cfg, "1", 3, optics_));
  {
    auto lk = cam.Lock();
    // The read cost one challenge. The set costs two, one like the read's and one for the stale
    // nonce, so the total is 1 + 2 = 3.
    EXPECT_EQ(cam.challenges, 3);
  }
  auto sets = hits_->Of("c", "setMagnification");
  // The challenged attempts leave no entry here, so a single hit with magnification 3 shows that
  // the final attempt still carried its body.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].magnification, 3);

  // Rejected credentials must end in an ordinary 401 error instead of an endless round of
  // challenges.
  cfg.Auth.Password = "wrong";
  auto bad = cameras::getOpticsState(client_, cfg, optics_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "unexpected status 401");
  EXPECT_TRUE(logs_->Has("digest auth failed, challenge: Digest realm="));
  EXPECT_TRUE(logs_->Has("camera optics http status 401"));
}

TEST_F(OpticsTest, EndpointAndTimeouts) {
  // Neither vendor nor address is set, so there is no URL to build and the call fails without a
  // camera being involved.
  configs::CameraConfig none;
  none.Position = "x";
  auto st = cameras::getOpticsState(client_, none, optics_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "optics endpoint unavailable");

  // camera_request_timeout_seconds as the optics calls and the snapshots take it.
  struct Case {
    int64_t seconds;
    std::chrono::seconds optics, request;
  };
  // Zero and negative values select the defaults, 5 s for optics and 10 s for snapshots. A setting
  // of 1 s is raised to 2 s for optics but kept for snapshots; 2 and 15 pass through unchanged.
  for (auto c : std::vector<Case>{{1, 2s, 1s}, {0, 5s, 10s}, {-3, 5s, 10s}, {2, 2s, 2s}, {15, 15s, 15s}}) {
    configs::GlobalConfig g;
    g.CameraRequestTimeoutSec = c.seconds;
    const auto got = configs::CameraTimeoutsOf(g);
    EXPECT_EQ(got.optics, c.optics) << c.seconds;
    EXPECT_EQ(got.request, c.request) << c.seconds;
  }
  auto opts = optics_;
  opts.requestTimeout = 150ms;

  // A camera that never answers is given up after the optics time-out, whatever the client allows.
  httplib::Server stall;
  std::atomic<bool> release{false};
  stall.Post("/axis-cgi/opticscontrol.cgi", [&](const httplib::Request&, httplib::Response& res) {
    // The handler gives up after 1000 × 10 ms = 10 s even if never released. That is longer than
    // the 5 s limit checked below, so a call that waited for this answer would fail the test.
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content("{}", "application/json");
  });
  // Binding here, before the server thread starts, makes the port known in time for the URL.
  int port = stall.bind_to_any_port("127.0.0.1");
  std::thread t([&] { stall.listen_after_bind(); });
  configs::CameraConfig slow;
  slow.Vendor = "axis";
  slow.BaseURL = fmt::format("http://127.0.0.1:{}", port);
  auto began = std::chrono::steady_clock::now();
  auto res = cameras::getOpticsState(client_, slow, opts);
  auto took = std::chrono::steady_clock::now() - began;
  // The server is released and its thread joined before any ASSERT. An early return with a
  // joinable std::thread would terminate the whole test program.
  release = true;
  stall.stop();
  t.join();
  ASSERT_FALSE(res);
  EXPECT_LT(took, 5s);
}

// A camera at rest ends the wait early, though not before settleMinimum. One that keeps moving or
// cannot be read is polled until settleMinimumTotal.
TEST_F(OpticsTest, SettleWait) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("front"), 2);
  auto o = optics_;
  o.settlePollInterval = 20ms;
  o.settleMinimum = 70ms;
  o.settleMinimumTotal = 300ms;
  struct Case {
    const char* name;
    // Number of reads after a set that report movement. 100 is far above the 5 polls expected, so
    // that camera never comes to rest.
    int moving;
    int status;
    bool allPolls;  // the wait runs through all polls to the total minimum
  };
  for (auto c : std::vector<Case>{{"at rest at once", 0, 200, false},
                                  {"never at rest", 100, 200, true},
                                  {"every poll fails", 0, 500, true}}) {
    SCOPED_TRACE(c.name);
    {
      auto lk = cam.Lock();
      cam.opticsStatus = 200;
      cam.movingReadsAfterSet = c.moving;
    }
    ASSERT_TRUE(cameras::setMagnification(client_, cfg, "1", 2, o));
    {
      auto lk = cam.Lock();
      // The failing status is applied after the set, because the set itself must succeed in every
      // row.
      cam.opticsStatus = c.status;
    }
    // The hit log keeps growing over the rows, so polls are counted as a difference.
    size_t before = hits_->Of("c", "getOptics").size();
    logs_->Clear();
    auto began = std::chrono::steady_clock::now();
    cameras::waitForMagnificationSettled(client_, cfg, "1", o);
    auto took = std::chrono::steady_clock::now() - began;
    size_t polls = hits_->Of("c", "getOptics").size() - before;
    EXPECT_GE(took, o.settleMinimum);
    if (c.allPolls) {
      EXPECT_EQ(polls, 5u);
      EXPECT_GE(took, o.settleMinimumTotal);
    } else {
      EXPECT_GE(polls, 1u);
      EXPECT_LT(polls, 5u);
    }
    EXPECT_EQ(logs_->Has("camera optics poll failed"), c.status != 200);
  }
}

// Three cameras cover the outcomes: a is read and cached, b fails and keeps its old value, c has
// no zoom level and is left out.
TEST_F(OpticsTest, CacheRefresh) {
  FakeCamera a("a", hits_), b("b", hits_), c("c", hits_);
  {
    auto lk = a.Lock();
    a.magnification = 1.5;
    a.opticsId = "3";
  }
  {
    auto lk = b.Lock();
    b.opticsStatus = 500;
  }
  auto ca = a.Config(Unique("north"), 2);
  auto cb = b.Config(Unique("south"), 0);
  cb.Optics.MagnificationLevelLegacy = 4;  // the older key still counts
  auto cc = c.Config(Unique("east"), 0);
  // Seeds b's entry so that the failed refresh has a value it could wrongly drop.
  cameras::cacheOptics(cb, "9", 1.1);

  SetCameras({{ca, cb}, {cc}});
  cameras::refreshOpticsCache(optics_);

  auto [ea, fa] = cameras::getCachedOptics(ca);
  ASSERT_TRUE(fa);
  EXPECT_EQ(ea.OpticsID, "3");
  EXPECT_EQ(ea.Magnification, 1.5);
  auto [eb, fb] = cameras::getCachedOptics(cb);
  ASSERT_TRUE(fb);
  EXPECT_EQ(eb.Magnification, 1.1);  // kept after a failed read
  EXPECT_TRUE(hits_->Of("c").empty());  // no zoom level: never read
  EXPECT_TRUE(logs_->Has("camera optics cache refresh started"));
  EXPECT_TRUE(logs_->Has(fmt::format("camera optics cache updated (position={}, slot=1, magnification=1.5000)", ca.Position)));
  EXPECT_TRUE(logs_->Has(fmt::format("camera optics cache refresh failed (position={}, slot=1): unexpected status 500",
                                     cb.Position)));
  EXPECT_TRUE(logs_->Has("camera optics cache refresh completed"));

  // With just the camera without a zoom level left, the refresh counts as having no cameras.
  SetCameras({{cc}});
  logs_->Clear();
  cameras::refreshOpticsCache(optics_);
  EXPECT_TRUE(logs_->Has("camera optics cache refresh skipped (no cameras)"));
  EXPECT_TRUE(hits_->Of("c").empty());
}

TEST_F(OpticsTest, PollingRefreshesAtOnceThenPeriodicallyAndWaitsForTheOpticsLock) {
  FakeCamera a("a", hits_);
  auto ca = a.Config(Unique("gate"), 2);
  SetCameras({{ca}});
  auto o = optics_;
  o.refreshPeriod = 20ms;

  auto root = common::Context::WithCancel(common::Context::Background());
  auto polling = cameras::StartOpticsPolling(root, o);
  EXPECT_TRUE(cameras::getCachedOptics(ca).second);  // the first refresh ran on this thread
  // Three reads are the immediate one plus at least two periodic ones.
  ASSERT_TRUE(WaitUntil([&] { return hits_->Of("a").size() >= 3; }));

  {
    // A zoom override holds the optics lock: no refresh reads a camera meanwhile.
    std::lock_guard held(cameras::opticsPollingMu());
    auto n = hits_->Of("a").size();
    // 100 ms spans five refresh periods of 20 ms, so a refresh that ignored the lock would show up
    // as several extra reads.
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(hits_->Of("a").size(), n + 1);  // at most the read already under way
  }
  // The count is taken again after the lock is released, so a further read proves that polling
  // resumed.
  auto n = hits_->Of("a").size();
  ASSERT_TRUE(WaitUntil([&] { return hits_->Of("a").size() > n; }));

  root->Cancel();
  polling->Wait();
  // Counted after Wait has returned. A poller still alive would read again within the next 60 ms,
  // three periods.
  n = hits_->Of("a").size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(hits_->Of("a").size(), n);
}

// The lock belongs to label and address together, and the vendor plays no part in it. The cache
// follows the same identity: a value stored through a is found through b but not through c.
TEST(CameraLocks, OnePerPhysicalCamera) {
  configs::CameraConfig a;
  a.Position = "Lane";
  a.Slot = 1;
  a.BaseURL = "http://10.0.0.9";
  auto b = a;
  b.Vendor = "axis";  // same label and address: same camera
  auto c = a;
  c.BaseURL = "http://10.0.0.10";
  EXPECT_EQ(cameras::cameraLock(a), cameras::cameraLock(b));
  EXPECT_NE(cameras::cameraLock(a), cameras::cameraLock(c));
  cameras::cacheOptics(a, "1", 2);
  EXPECT_EQ(cameras::getCachedOptics(b).first.Magnification, 2);
  EXPECT_FALSE(cameras::getCachedOptics(c).second);
}

}  // namespace
