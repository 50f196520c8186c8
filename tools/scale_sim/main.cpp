// qelvo-scale-sim: plays a scale terminal on a TCP port, for commissioning a gateway without a
// scale and for the tests. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "scale_sim.h"

namespace {

const char* kUsage = R"(usage: qelvo-scale-sim --kind rhewa|systec|rlws [options]

  --host ADDR          address to listen on (default 127.0.0.1)
  --port N             port (default 0: any free port, printed at start)
  --weight W           gross weight (default 1234)
  --unit U             unit text (rhewa, systec) or unit letter K/L/T/G/O (rlws) (default kg)
  --tare T             rhewa: tare, net = gross - tare (default 0)
  --seq N              rhewa: sequence number of the first answer (default 1)
  --date DD.MM.YYYY    rhewa: date sent (default today, UTC)
  --time HH:MM:SS      rhewa: time sent (default now, UTC)
  --rlws-port stream|demand
                       rlws: continuous output, or a demand port answering SF#1, KPRINT,
                       ALIBI.COUNT (default stream)
  --motion-frames N    rlws: frames in motion (status M) before the weight settles (default 0)
  --motion-step W      rlws: weight change per motion frame (default 6)
  --alibi-count N      rlws: records in the alibi memory; KPRINT adds one (default 56)
  --count-text T       rlws: answer ALIBI.COUNT with this text instead
  --period MS          continuous output interval in milliseconds (default 100)
  --frame TEXT         send this frame instead (escapes \xNN \r \n \t)
  --fault none|silent|half|slow|close
                       silent: never answer; half: half a frame, then nothing;
                       slow: one byte per --slow-delay; close: half a frame, then close
  --slow-delay MS      (default 50)
)";

// Ends the process, so callers need no return after it. Help asked for (code 0) goes to stdout; a
// usage error (code 2) goes to stderr.
[[noreturn]] void usage(int code) {
  std::fputs(kUsage, code == 0 ? stdout : stderr);
  std::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Texts are gathered first and converted later, in key order; a flag given twice keeps its last
  // value.
  std::map<std::string, std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") usage(0);
    // One dash or two name the same flag, so -port and --port both give the key "port". A word
    // without a dash in flag position is refused with code 2.
    size_t dashes = a.rfind("--", 0) == 0 ? 2 : (a.rfind('-', 0) == 0 ? 1 : 0);
    if (dashes == 0) usage(2);
    a = a.substr(dashes);
    // The first '=' splits, so --frame=a=b gives the key "frame" and the value "a=b".
    auto eq = a.find('=');
    if (eq != std::string::npos) {
      args[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next word is taken as the value even when it begins with a dash, so --weight -5 gives
      // -5. Advancing i keeps it from being read as a flag.
      args[a] = argv[++i];
    } else {
      std::fprintf(stderr, "flag needs an argument: -%s\n", a.c_str());
      usage(2);
    }
  }

  scalesim::Options o;
  // The number conversions throw on text with no number or one out of range. Those exceptions and
  // the explicit ones for bad words derive from std::exception, so they end in the same message
  // and exit code 2.
  try {
    for (const auto& [k, v] : args) {
      if (k == "kind") {
        if (!scalesim::ParseKind(v, &o.kind)) throw std::invalid_argument("kind");
      } else if (k == "host") {
        o.host = v;
      } else if (k == "port") {
        o.port = static_cast<std::uint16_t>(std::stoul(v));
      } else if (k == "weight") {
        o.weight = std::stod(v);
      } else if (k == "unit") {
        o.unit = v;
      } else if (k == "tare") {
        o.tare = std::stod(v);
      } else if (k == "seq") {
        o.seq = std::stoll(v);
      } else if (k == "date") {
        o.date = v;
      } else if (k == "time") {
        o.time = v;
      } else if (k == "rlws-port") {
        if (v != "stream" && v != "demand") throw std::invalid_argument(k);
        o.rlwsPort = v == "demand" ? scalesim::RLWSPort::Demand : scalesim::RLWSPort::Stream;
      } else if (k == "motion-frames") {
        o.motionFrames = std::stoi(v);
      } else if (k == "motion-step") {
        o.motionStep = std::stod(v);
      } else if (k == "alibi-count") {
        o.alibiCount = std::stoll(v);
      } else if (k == "count-text") {
        o.countText = v;
      } else if (k == "period") {
        o.period = std::chrono::milliseconds(std::stoll(v));
      } else if (k == "frame") {
        // Escapes are resolved here, so a frame can hold control bytes that are awkward to type in
        // a shell.
        o.frame = scalesim::Unescape(v);
      } else if (k == "fault") {
        if (!scalesim::ParseFault(v, &o.fault)) throw std::invalid_argument(k);
      } else if (k == "slow-delay") {
        o.slowDelay = std::chrono::milliseconds(std::stoll(v));
      } else {
        std::fprintf(stderr, "flag provided but not defined: -%s\n", k.c_str());
        usage(2);
      }
    }
  } catch (const std::exception&) {
    std::fprintf(stderr, "invalid value in the command line\n");
    usage(2);
  }
  // Options has a default kind, but the command line must name one.
  if (!args.count("kind")) usage(2);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit this mask. If one had the signals unblocked, SIGINT could be delivered there
  // and kill the process instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  std::string err;
  auto sim = scalesim::Simulator::Start(o, &err);
  if (!sim) {
    std::fprintf(stderr, "qelvo-scale-sim: %s\n", err.c_str());
    return 1;
  }
  // The port comes from the simulator, not from the options, because a requested 0 is replaced by
  // the port the system picked.
  std::printf("qelvo-scale-sim: %s listening on %s:%u\n", args["kind"].c_str(), o.host.c_str(), sim->Port());
  // stdout is block-buffered when it is a pipe or file; without the flush a program waiting to
  // read the port would see nothing while the simulator runs.
  std::fflush(stdout);
  int sig = 0;
  // The simulator's own threads do the serving, so the main thread just sleeps here until a signal
  // arrives.
  sigwait(&set, &sig);
  sim->Stop();
  std::printf("qelvo-scale-sim: stopped\n");
  return 0;
}
