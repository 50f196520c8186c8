// The randomised kill test: a stream of captures on a scale with a fast camera reading plates
// and a slow one, against a core API that now and then refuses connections, answers 503 or is
// slow, while the gateway is ended by SIGKILL or SIGINT and started again each time: at random
// moments, and at chosen events (an image being written, an upload arriving at the core API, a
// plate update in flight). In the end every weighing answered with a ULID has its row, every
// image a row names and every complete image on disk has reached the core API byte for byte
// under that weighing's ULID (repeats allowed), and every row with images is marked sent.
//
// The suite runs a few kills; make bench builds the same test with 30. QELVO_KILL_COUNT sets
// the number of kills and QELVO_KILL_SEED the seed, which the test prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/inotify.h>
#include <poll.h>
#include <unistd.h>

#include "e2e/evidence_rig.h"

#ifndef QELVO_KILL_TEST_KILLS
#define QELVO_KILL_TEST_KILLS 6
#endif

namespace kill_e2e {
namespace {

using coresim::Scripted;
using coresim::Service;
using e2e::EvidenceRig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

unsigned long EnvNumber(const char* name, unsigned long def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : def;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The capture images in the directory under their final names: complete ones (the camera's
// whole answer) and torn ones (anything else under such a name).
struct DiskImages {
  std::set<std::string> complete, torn;
};

DiskImages Scan(const std::string& dir, const std::map<std::string, std::string>& bodies) {
  DiskImages out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (e2e::ImageNameNanos(name) < 0) continue;
    bool whole = false;
    for (const auto& [prefix, body] : bodies)
      if (name.rfind(prefix, 0) == 0) whole = ReadAll(e.path()) == body;
    (whole ? out.complete : out.torn).insert(name);
  }
  return out;
}

// Picks a random moment of the core API's life: refusing for a while, a few 503 answers, a
// login refused, or an answer slower than the gateway's time limit (2 s) or just slow.
class CoreChaos {
 public:
  CoreChaos(coresim::CoreSim& core, unsigned seed) : core_(core), rng_(seed) {}
  ~CoreChaos() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { loop(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    core_.ClearScripts();
    core_.Listen();
  }
  std::string Summary() const {
    return "refused " + std::to_string(refused_) + "x, 503 " + std::to_string(unavailable_) + "x, slow " +
           std::to_string(slow_) + "x";
  }

 private:
  void pause(std::chrono::milliseconds d) {
    for (auto end = std::chrono::steady_clock::now() + d; !stop_ && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  void loop() {
    while (!stop_) {
      pause(std::chrono::milliseconds(pick(300, 1500)));
      if (stop_) break;
      switch (pick(0, 4)) {
        case 0:
          break;  // a quiet spell
        case 1:
          ++refused_;
          core_.Refuse();
          pause(std::chrono::milliseconds(pick(300, 2500)));
          core_.Listen();
          break;
        case 2:
          ++unavailable_;
          core_.Script(Service::Upload, Scripted{503, "{\"message\":\"maintenance\"}"}, pick(1, 3));
          break;
        case 3:
          ++unavailable_;
          core_.Script(Service::Login, Scripted{503, "{\"message\":\"maintenance\"}"});
          break;
        case 4:
          ++slow_;
          core_.Script(Service::Upload, Scripted{200, "", "", std::chrono::milliseconds(pick(0, 1) ? 2600 : 600), true});
          break;
      }
    }
  }

  coresim::CoreSim& core_;
  std::mt19937 rng_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int refused_ = 0, unavailable_ = 0, slow_ = 0;
};

// When a kill falls: after a random time, or at an event the test waits for.
enum Phase { kTimer, kImageWrite, kUploadArrival, kPlateUpdate, kPhases };
const char* const kPhaseNames[kPhases] = {"random moment", "image being written", "upload arriving",
                                          "plate update in flight"};

// Kills the process with SIGKILL the moment a temporary image file appears in dir (the
// capture's write before its rename), within the bound; true when it did.
bool KillAtImageWrite(const std::string& dir, pid_t pid, std::chrono::milliseconds bound) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool killed = false;
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE) >= 0) {
    alignas(inotify_event) char buf[4096];
    for (auto end = std::chrono::steady_clock::now() + bound; !killed && std::chrono::steady_clock::now() < end;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        std::string name = ev->len ? ev->name : "";
        if (!killed && name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  ::close(fd);
  return killed;
}

TEST(EvidenceKillE2E, EveryAnsweredWeighingKeepsItsRowAndEveryWrittenImageReachesTheCoreAPI) {
  const int kills = static_cast<int>(EnvNumber("QELVO_KILL_COUNT", QELVO_KILL_TEST_KILLS));
  const auto seed = static_cast<unsigned>(EnvNumber("QELVO_KILL_SEED", std::random_device{}()));
  std::printf("kill test: %d kills, seed %u (QELVO_KILL_SEED=%u repeats the choices)\n", kills, seed, seed);
  std::fflush(stdout);
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  EvidenceRig rig;
  const std::map<std::string, std::string> bodies = {{"lane-k_fast_slot1_", std::string(48 * 1024, 'F')},
                                                     {"lane-k_slow_slot1_", std::string(40 * 1024, 'S')}};
  camsim::Options fastOpts, slowOpts;
  fastOpts.jpeg = bodies.at("lane-k_fast_slot1_");
  slowOpts.jpeg = bodies.at("lane-k_slow_slot1_");
  slowOpts.snapshotDelay = 1200ms;
  camsim::PlateEvent plate;
  plate.plate = "K KL 1";
  plate.offset = -200ms;
  fastOpts.events = {plate};
  auto& fast = rig.AddCamera(fastOpts);
  auto& slow = rig.AddCamera(slowOpts);
  // Room for every image of the long run: the directory limit must not delete evidence here.
  rig.Configure(rig.Service("lane-k", EvidenceRig::Camera("Fast", fast, true) + EvidenceRig::Camera("Slow", slow)),
                "camera_storage_max_mb: 1000\ncamera_lpr_window_before_seconds: 1\ncamera_lpr_window_after_seconds: 1\n");

  // Captures one after another for as long as the test runs; while the gateway is down they
  // find no connection and are tried again shortly.
  std::atomic<bool> stopCaptures{false};
  // Set while a kill waits for a plate update: the last capture's plate window then has no
  // other weighing in it, so the matcher can assign its plate.
  std::atomic<bool> quiet{false};
  std::thread captures([&] {
    std::mt19937 crng(seed + 1);
    while (!stopCaptures) {
      if (quiet) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      rig.Capture("lane-k", 3s);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(crng)));
    }
  });
  auto endCaptures = [&] {
    stopCaptures = true;
    if (captures.joinable()) captures.join();
  };
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } joinCaptures{endCaptures};
  CoreChaos chaos(rig.core, seed + 2);
  chaos.Start();

  int sigkills = 0, sigints = 0;
  int inPhase[kPhases] = {0, 0, 0, 0};
  std::set<std::string> writtenBeforeKill;
  std::size_t torn = 0;
  // The request the next kill waits for, and the process it ends (0: none armed).
  std::atomic<int> armed{-1};
  std::atomic<pid_t> victim{0};
  std::atomic<bool> firedAtEvent{false};
  rig.core.OnArrive([&](Service s) {
    int want = armed.load();
    if ((want == kUploadArrival && s == Service::Upload) || (want == kPlateUpdate && s == Service::Plate)) {
      if (armed.compare_exchange_strong(want, -1)) {
        ::kill(victim.load(), SIGKILL);
        firedAtEvent = true;
      }
    }
  });
  AtExit unhook{[&] { rig.core.OnArrive(nullptr); }};
  for (int k = 0; k < kills && !HasFailure(); ++k) {
    ASSERT_TRUE(rig.StartGateway());
    const auto phase = static_cast<Phase>(k % kPhases);
    int sig = SIGKILL;
    bool atEvent = false;
    if (phase == kImageWrite) {
      atEvent = KillAtImageWrite(rig.ImagesDir(), rig.gw.Pid(), 10s);
    } else if (phase == kUploadArrival || phase == kPlateUpdate) {
      firedAtEvent = false;
      victim = rig.gw.Pid();
      armed = phase;
      quiet = phase == kPlateUpdate;
      rig.core.WaitFor([&] { return firedAtEvent.load(); }, phase == kPlateUpdate ? 20s : 10s);
      armed = -1;
      quiet = false;
      atEvent = firedAtEvent.load();
    }
    if (!atEvent) {
      if (phase == kTimer) std::this_thread::sleep_for(std::chrono::milliseconds(pick(300, 3000)));
      sig = pick(0, 1) ? SIGKILL : SIGINT;
      rig.gw.Signal(sig);
    }
    inPhase[atEvent ? phase : kTimer]++;
    (sig == SIGKILL ? sigkills : sigints)++;
    auto end = rig.gw.WaitExit(10s);
    ASSERT_TRUE(end) << "kill " << k << ": still running\n" << rig.gw.Describe();
    if (sig == SIGINT) {
      EXPECT_TRUE(end->exited && end->code == 0) << e2e::DescribeExit(end) << "\n" << rig.gw.Describe();
    }
    auto disk = Scan(rig.ImagesDir(), bodies);
    writtenBeforeKill.insert(disk.complete.begin(), disk.complete.end());
    torn = std::max(torn, disk.torn.size());
  }

  // The last start: the core API well again, then a quiet time to work off the backlog.
  chaos.Stop();
  ASSERT_TRUE(rig.StartGateway());
  std::this_thread::sleep_for(1s);
  endCaptures();

  auto rowsByNanos = [&] {
    std::map<long long, std::string> out;
    for (const auto& r : rig.Query("SELECT ULID, Datetime FROM weighings"))
      out[e2e::DBTimeNanos(r.value("Datetime", ""))] = r.value("ULID", "");
    return out;
  };
  // Images on disk that never reached the core API under their weighing's ULID, with their
  // full size.
  auto missing = [&] {
    std::set<std::pair<std::string, std::string>> delivered;  // (ulid, image)
    for (const auto& up : rig.core.Uploads())
      for (const auto& p : up.parts)
        if (p.name == "images" && p.size > 0) delivered.insert({up.ulid, p.filename});
    auto rows = rowsByNanos();
    std::vector<std::string> out;
    for (const auto& name : Scan(rig.ImagesDir(), bodies).complete) {
      auto row = rows.find(e2e::ImageNameNanos(name));
      if (row == rows.end() || !delivered.count({row->second, name})) out.push_back(name);
    }
    return out;
  };
  auto openPhases = [&] { return rig.Query("SELECT id FROM weighings WHERE CameraPhaseEndedAt IS NULL").size(); };
  auto unsent = [&] {
    return rig.Query("SELECT id FROM weighings WHERE ImageFiles != '' AND ImagesSentAt IS NULL").size();
  };
  rig.core.WaitFor([&] { return openPhases() == 0 && missing().empty() && unsent() == 0; }, 60s);
  // Byte for byte: what the core API stored of each image a row names, under the row's ULID.
  std::vector<std::string> unequal;
  {
    std::map<std::pair<std::string, std::string>, bool> stored;  // (ulid, image) -> some copy equal
    for (const auto& up : rig.core.Uploads())
      for (const auto& p : up.parts) {
        if (p.name != "images") continue;
        bool equal = false;
        for (const auto& [prefix, body] : bodies)
          if (p.filename.rfind(prefix, 0) == 0) equal = ReadAll(p.storedPath) == body;
        stored[{up.ulid, p.filename}] = stored[{up.ulid, p.filename}] || equal;
      }
    for (const auto& r : rig.Query("SELECT ULID, ImageFiles FROM weighings WHERE ImageFiles != ''"))
      for (const auto& name : e2e::SplitImageFiles(r.value("ImageFiles", "")))
        if (!stored[{r.value("ULID", ""), name}]) unequal.push_back(r.value("ULID", "") + "/" + name);
  }
  const auto finalDisk = Scan(rig.ImagesDir(), bodies);
  const auto notDelivered = missing();
  const auto rows = rowsByNanos();
  const auto ulids = rig.AnsweredULIDs();
  std::set<std::string> rowULIDs;
  for (const auto& [n, u] : rows) rowULIDs.insert(u);
  std::size_t withoutRow = 0, duplicates = 0;
  for (const auto& u : ulids) withoutRow += rowULIDs.count(u) ? 0 : 1;
  for (const auto& up : rig.core.Uploads()) duplicates += up.duplicate ? 1 : 0;
  std::size_t lost = 0;
  for (const auto& name : writtenBeforeKill) lost += finalDisk.complete.count(name) ? 0 : 1;

  std::printf(
      "kill test: seed %u; %d kills (%d SIGKILL, %d SIGINT); %zu captures answered with a ULID, %zu of them without "
      "a row; %zu rows; %zu images complete before a kill, %zu of them gone from disk; %zu images on disk, %zu not "
      "at the core API; %zu torn image files; %zu uploads (%zu duplicates, %zu cut off), %zu plate updates; core API "
      "%s\n",
      seed, kills, sigkills, sigints, ulids.size(), withoutRow, rows.size(), writtenBeforeKill.size(), lost,
      finalDisk.complete.size(), notDelivered.size(), torn, rig.core.Uploads().size(), duplicates,
      rig.core.CutUploads(), rig.core.Count(Service::Plate), chaos.Summary().c_str());
  std::printf("kill test: kills by phase:");
  for (int p = 0; p < kPhases; ++p) std::printf("%s %s %d", p ? "," : "", kPhaseNames[p], inPhase[p]);
  std::printf("\n");
  std::fflush(stdout);

  EXPECT_GT(ulids.size(), 0u);
  EXPECT_EQ(withoutRow, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(torn, 0u);
  EXPECT_TRUE(notDelivered.empty()) << "not at the core API: " << ::testing::PrintToString(notDelivered) << "\n"
                                    << rig.gw.Describe();
  EXPECT_EQ(openPhases(), 0u);
  EXPECT_EQ(unsent(), 0u);
  EXPECT_TRUE(unequal.empty()) << "not byte for byte at the core API: " << ::testing::PrintToString(unequal);
  // The long run (make bench) must have met every phase; a short one may miss one.
  if (kills >= 20) {
    for (int p = 0; p < kPhases; ++p) EXPECT_GT(inPhase[p], 0) << "no kill at: " << kPhaseNames[p];
  }
}

}  // namespace
}  // namespace kill_e2e
