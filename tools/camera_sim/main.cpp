// qelvo-camera-sim: plays one or more network cameras on loopback, for commissioning a gateway
// without cameras and for the tests. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "camera_sim.h"

namespace {

// The defaults named here repeat those in camsim::Options, or main's own for the number of
// cameras; change both together.
const char* kUsage = R"(usage: qelvo-camera-sim [options]

  --host ADDR            address to listen on (default 127.0.0.1)
  --port N               port of the first camera (default 0: any free port, printed at start)
  --cameras N            number of cameras, each on its own port (default 1)
  --auth none|basic|digest
                         authentication asked for (default none)
  --user NAME            user name for basic/digest
  --password PW          password for basic/digest
  --realm TEXT           realm of the challenge (default qelvo-camera)
  --snapshot FILE        JPEG served as the snapshot (default: an 8x8 grey test image)
  --snapshot-status N    answer snapshots with this HTTP status instead (e.g. 404)
  --snapshot-delay MS    wait this long before answering a snapshot
  --plate [CAM:]TEXT@OFFSET_MS[@COUNTRY]
                         a plate reading OFFSET_MS after the anchor (negative: before); listed
                         once its time has come; CAM (1-based) limits it to one camera;
                         may be repeated
  --bad-ts [CAM:]TS@TEXT a reading whose TS element is TS as given (for broken cameras)
  --anchor snapshot|start
                         readings are placed relative to the latest snapshot request (default)
                         or to the start of the simulator
  --magnification X      initial zoom (default 1)
  --optics-id ID         optics identifier reported (default 0)
  --zoom-move-ms MS      the zoom reports moving this long after a set (default 800)
  --quiet                do not print the request log

Endpoints: GET /axis-cgi/jpg/image.cgi, GET /local/fflprapp/events.cgi,
POST /axis-cgi/opticscontrol.cgi (getOptics, setMagnification).
)";

// Help that was asked for goes to stdout, help after an error to stderr.
[[noreturn]] void usage(int code) {
  std::fputs(kUsage, code == 0 ? stdout : stderr);
  std::exit(code);
}

[[noreturn]] void bad(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  usage(2);
}

int toInt(const std::string& flag, const std::string& v) {
  try {
    size_t n = 0;
    int i = std::stoi(v, &n);
    // Rejects trailing text: "80x" converts to 80 with n = 2, but the size is 3. Text that is no
    // number, or is out of range, throws and ends in bad() as well.
    if (n == v.size()) return i;
  } catch (...) {
  }
  bad("invalid value \"" + v + "\" for flag -" + flag);
}

double toDouble(const std::string& flag, const std::string& v) {
  try {
    size_t n = 0;
    double d = std::stod(v, &n);
    // The whole text must be used, as in toInt.
    if (n == v.size()) return d;
  } catch (...) {
  }
  bad("invalid value \"" + v + "\" for flag -" + flag);
}

// "[CAM:]rest" -> camera number (0: all) and rest.
std::pair<int, std::string> forCamera(const std::string& flag, const std::string& v) {
  auto colon = v.find(':');
  auto at = v.find('@');
  // A colon counts only before the first '@': "2:ABC@500" is for camera 2, while "ABC@5:00" goes
  // to all with its text unchanged. A text with its own colon needs a prefix, and 0 keeps it for
  // all cameras: "0:A:B@5" gives "A:B@5".
  if (colon != std::string::npos && (at == std::string::npos || colon < at)) {
    return {toInt(flag, v.substr(0, colon)), v.substr(colon + 1)};
  }
  return {0, v};
}

}  // namespace

// Reads the flags into one set of options, blocks the stop signals, starts a camera per number
// from a copy of those options, then sleeps until a signal arrives.
int main(int argc, char** argv) {
  camsim::Options base;
  int cameras = 1;
  bool quiet = false;
  // Kept apart from base with their camera number and handed out once all flags are read.
  std::vector<std::pair<int, camsim::PlateEvent>> plates;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") usage(0);
    // One dash or two mean the same, so -port and --port both work.
    size_t dashes = a.rfind("--", 0) == 0 ? 2 : (a.rfind('-', 0) == 0 ? 1 : 0);
    if (dashes == 0) bad("unexpected argument " + a);
    a = a.substr(dashes);
    std::string v;
    bool hasValue = false;
    // Only the first '=' splits: --realm=a=b sets the realm to "a=b".
    if (auto eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    }
    // Must be handled before a value is fetched, or it would swallow the next argument.
    if (a == "quiet") {
      quiet = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) bad("flag needs an argument: -" + a);
      // Taken as it is, even with a leading dash, so a password may start with one.
      v = argv[++i];
    }
    if (a == "host") {
      base.host = v;
    } else if (a == "port") {
      base.port = toInt(a, v);
    } else if (a == "cameras") {
      cameras = toInt(a, v);
      if (cameras < 1) bad("-cameras must be at least 1");
    } else if (a == "auth") {
      if (v == "none") base.auth = camsim::Auth::None;
      else if (v == "basic") base.auth = camsim::Auth::Basic;
      else if (v == "digest") base.auth = camsim::Auth::Digest;
      else bad("invalid value \"" + v + "\" for flag -auth");
    } else if (a == "user") {
      base.username = v;
    } else if (a == "password") {
      base.password = v;
    } else if (a == "realm") {
      base.realm = v;
    } else if (a == "snapshot") {
      std::ifstream f(v, std::ios::binary);
      if (!f) bad("cannot read " + v);
      std::stringstream ss;
      // An empty file leaves jpeg empty, and the camera then serves its test image.
      ss << f.rdbuf();
      base.jpeg = ss.str();
    } else if (a == "snapshot-status") {
      base.snapshotStatus = toInt(a, v);
    } else if (a == "snapshot-delay") {
      base.snapshotDelay = std::chrono::milliseconds(toInt(a, v));
    } else if (a == "plate") {
      auto [cam, rest] = forCamera(a, v);
      camsim::PlateEvent e;
      // "2:ABC@-1500@FR" arrives here as "ABC@-1500@FR" for camera 2: the plate is ABC, the offset
      // -1500 and the country FR. Without the third part the country keeps its default.
      auto at = rest.find('@');
      if (at == std::string::npos) bad("-plate needs TEXT@OFFSET_MS");
      e.plate = rest.substr(0, at);
      std::string off = rest.substr(at + 1);
      if (auto at2 = off.find('@'); at2 != std::string::npos) {
        e.country = off.substr(at2 + 1);
        off = off.substr(0, at2);
      }
      e.offset = std::chrono::milliseconds(toInt(a, off));
      plates.emplace_back(cam, e);
    } else if (a == "bad-ts") {
      // A TS that contains a colon needs the camera prefix, otherwise the part before the colon is
      // read as the camera number.
      auto [cam, rest] = forCamera(a, v);
      auto at = rest.find('@');
      if (at == std::string::npos) bad("-bad-ts needs TS@TEXT");
      camsim::PlateEvent e;
      // Setting rawTS, even to an empty text, makes the reading listed at all times, so no offset
      // is needed.
      e.rawTS = rest.substr(0, at);
      e.plate = rest.substr(at + 1);
      plates.emplace_back(cam, e);
    } else if (a == "anchor") {
      if (v != "snapshot" && v != "start") bad("invalid value \"" + v + "\" for flag -anchor");
      base.anchorAtSnapshot = v == "snapshot";
    } else if (a == "magnification") {
      base.magnification = toDouble(a, v);
    } else if (a == "optics-id") {
      base.opticsId = v;
    } else if (a == "zoom-move-ms") {
      base.zoomMoveTime = std::chrono::milliseconds(toInt(a, v));
    } else {
      bad("flag provided but not defined: -" + a);
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Has to happen before the cameras start, because new threads inherit the mask. Otherwise a
  // server thread could receive the signal and its default action would end the process. A signal
  // during start-up stays pending until sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::unique_ptr<camsim::CameraSim>> sims;
  for (int n = 1; n <= cameras; ++n) {
    camsim::Options o = base;
    // With port 8000 and three cameras they get 8000, 8001 and 8002. Port 0 stays 0, so each
    // camera picks its own free port.
    if (base.port != 0) o.port = base.port + n - 1;
    for (const auto& [cam, e] : plates) {
      if (cam == 0 || cam == n) o.events.push_back(e);
    }
    auto sim = std::make_unique<camsim::CameraSim>(o);
    if (!quiet) {
      // Set before Start so that the first request is printed too. n is captured by value because
      // the callback outlives this loop pass; it runs on the server's threads.
      sim->OnRequest([n](const camsim::RequestRecord& r) {
        std::printf("camera %d: %s %s %d\n", n, r.method.c_str(), r.path.c_str(), r.status);
        std::fflush(stdout);
      });
    }
    if (!sim->Start()) {
      std::fprintf(stderr, "cannot listen on %s:%d\n", o.host.c_str(), o.port);
      // Leaving main destroys sims, which stops the cameras already started.
      return 1;
    }
    // Only after Start does BaseURL hold the real port when 0 was asked for. The flush lets a
    // program reading through a pipe see it at once.
    std::printf("camera %d listening on %s\n", n, sim->BaseURL().c_str());
    std::fflush(stdout);
    // Held by pointer because the server's handlers keep the camera's address, which must not
    // change when the vector grows.
    sims.push_back(std::move(sim));
  }

  int sig = 0;
  sigwait(&set, &sig);
  // The destructors call Stop again, which then finds no thread left to join.
  for (auto& s : sims) s->Stop();
  return 0;
}
