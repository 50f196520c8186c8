// qelvo-core-sim: the core API on this machine, for commissioning and the demo.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "core_sim/core_sim.h"

namespace {

const char* kUsage =
    "usage: qelvo-core-sim [options]\n"
    "  -host ADDR          listen address (default 127.0.0.1)\n"
    "  -port N             port (default 0: a free one, printed at start)\n"
    "  -user NAME          accepted login user name (default gateway)\n"
    "  -password TEXT      accepted password (default secret)\n"
    "  -token-shape SHAPE  token, access_token, accessToken, data.token, data.access_token,\n"
    "                      data.accessToken or empty+data (default token)\n"
    "  -store DIR          write uploaded images below DIR/<uploadId>/\n"
    "  -read-rate BYTES    read upload bodies at BYTES per second, as over a slow uplink\n"
    "  -script SPEC        scripted answers, repeatable: SERVICE=STATUS, SERVICE=slow:MS or\n"
    "                      SERVICE=nonjson, each optionally followed by xN (N times, default 1)\n"
    "                      or x* (always); SERVICE is login, upload or plate\n";

// "upload=503x2" gives Upload, status 503 and times 2; "login=slow:1500x*" gives Login, a delay of
// 1500 ms before the normal answer, and times -1.
bool parseScript(const std::string& spec, coresim::Service* svc, coresim::Scripted* s, int* times) {
  auto eq = spec.find('=');
  if (eq == std::string::npos) return false;
  std::string name = spec.substr(0, eq), rest = spec.substr(eq + 1);
  if (name == "login") *svc = coresim::Service::Login;
  else if (name == "upload") *svc = coresim::Service::Upload;
  else if (name == "plate") *svc = coresim::Service::Plate;
  else return false;
  *times = 1;
  // The count follows the last x. Neither "slow:" nor "nonjson" contains an x, so the split cannot
  // cut them.
  if (auto x = rest.rfind('x'); x != std::string::npos && x > 0) {
    std::string n = rest.substr(x + 1);
    rest = rest.substr(0, x);
    if (n == "*") *times = -1;
    else {
      try {
        *times = std::stoi(n);
      } catch (...) {
        // A missing or non-numeric count, as in "plate=500x", rejects the whole spec.
        return false;
      }
    }
  }
  try {
    if (rest.rfind("slow:", 0) == 0) {
      s->delay = std::chrono::milliseconds(std::stol(rest.substr(5)));
      s->delayOnly = true;
    } else if (rest == "nonjson") {
      s->status = 200;
      s->body = "OK";
      s->contentType = "text/plain";
    } else {
      s->status = std::stoi(rest);
      // "503" becomes the body {"message":"scripted 503"}.
      s->body = "{\"message\":\"scripted " + rest + "\"}";
    }
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  coresim::Options opts;
  std::vector<std::string> scripts;
  for (int i = 1; i < argc; ++i) {
    // Leading dashes are reduced to one, so --port and -port are the same option.
    std::string a = argv[i];
    while (a.size() > 1 && a[0] == '-' && a[1] == '-') a.erase(0, 1);
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      *out = argv[++i];
    };
    std::string v;
    if (a == "-h" || a == "-help") {
      std::cerr << kUsage;
      return 0;
    } else if (a == "-host") value(&opts.host);
    else if (a == "-port") {
      value(&v);
      opts.port = std::atoi(v.c_str());
    } else if (a == "-user") value(&opts.username);
    else if (a == "-password") value(&opts.password);
    else if (a == "-token-shape") value(&opts.tokenShape);
    else if (a == "-store") value(&opts.storeDir);
    else if (a == "-read-rate") {
      value(&v);
      opts.readBytesPerSecond = static_cast<std::size_t>(std::atoll(v.c_str()));
    }
    else if (a == "-script") {
      value(&v);
      scripts.push_back(v);
    } else {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the simulator starts its threads: they inherit the mask, so a SIGINT or
  // SIGTERM stays pending until sigwait below takes it and does not kill the process midway.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Static, so that the captureless callback can use it. Server workers call the callback in
  // parallel, and the lock keeps each line and its flush together.
  static std::mutex outMu;
  opts.onRequest = [](const coresim::LoggedRequest& r, const std::string& detail) {
    std::lock_guard lk(outMu);
    std::printf("%s %s %s -> %d %s\n", coresim::ServiceName(r.service), r.method.c_str(), r.path.c_str(), r.status,
                detail.c_str());
    std::fflush(stdout);
  };
  try {
    coresim::CoreSim sim(opts);
    // The server is already listening, but the scripts are queued before the address is printed,
    // so a client that waits for that line meets them from its first request.
    for (const auto& spec : scripts) {
      coresim::Service svc;
      coresim::Scripted s;
      int times;
      if (!parseScript(spec, &svc, &s, &times)) {
        std::cerr << "bad -script " << spec << "\n" << kUsage;
        // Leaving the scope destroys sim, which stops the server and joins its thread.
        return 2;
      }
      sim.Script(svc, s, times);
    }
    std::printf("listening on %s\n", sim.URL().c_str());
    // Flushed so that a program reading through a pipe gets the address, with the port chosen for
    // port 0, at once.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    sim.Stop();
  } catch (const std::exception& e) {
    // A port that cannot be bound ends here, as the constructor throws.
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
