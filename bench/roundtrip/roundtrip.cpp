// Capture round trips through the real gateway binary against an instant Rhewa terminal, and
// in the same run the same round trips through a baseline peer that does the same WebSocket
// and TCP work without the gateway. Both are driven by the same central system code in
// interleaved blocks, so load from other work on the machine falls on both alike; the ratio
// of the two is the figure to watch.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "baseline_peer.h"
#include "cs_server/server.h"
#include "scale_sim.h"
#include "store/sqlite.h"
#include "store/weighings.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGatewayId = "bench-gw";
constexpr const char* kServiceId = "scale-bench";
constexpr const char* kBaselinePath = "/baseline";

struct Options {
  std::string binary;
  std::vector<std::string> before;  // more gateway binaries measured in the same run, e.g. the build before a change
  int captures = 1000;
  int counted = 300;
  int warmup = 100;
  int block = 10;
  bool keep = false;
  bool byteReads = false;
  bool status = false;
  int rows = 0;  // --rows: weighings seeded before the gateway starts
};

void usage(std::ostream& out) {
  out << "usage: roundtrip_bench [--binary PATH] [--before PATH] [--captures N] [--counted N] [--warmup N] [--block N]\n"
         "                       [--byte-reads] [--status] [--keep]\n"
         "  --binary    the gateway binary (default: bin/qelvo-scale-reader of this build)\n"
         "  --before    another gateway binary (say, built from the commit before a change), measured in the same\n"
         "              run under the name of its file: the gateways and the baseline take turns, each beside the\n"
         "              same baseline (may be given more than once)\n"
         "  --captures  measured round trips for the gateway and for the baseline each (default 1000)\n"
         "  --counted   round trips each under strace afterwards, for the system calls per capture (default 300)\n"
         "  --warmup    unmeasured round trips first, each (default 100)\n"
         "  --block     round trips per turn; gateway and baseline take turns (default 10)\n"
         "  --byte-reads  the baseline reads the terminal's answer one byte per read, as the drivers do\n"
         "  --status    instead: the gateway's round trips with its /metrics scraped ten times a second\n"
         "              against unscraped ones, and the status view's idle memory\n"
         "  --rows N    --status with N weighings in the database first, a terminal without sequence\n"
         "              numbers (each capture writes a row), and / scraped beside /metrics\n"
         "  --keep      keep the gateway's working directory and say where it is\n";
}

// What one thread waking another and being woken back costs on this machine, p50 of many
// tries: the gateway hands each capture from its socket thread to its handler thread and the
// answer back, which the single-threaded baseline never does. On a virtual machine a wake of
// a sleeping CPU can cost tens of microseconds, and the ratio moves with it.
double handOffRoundTripUs() {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  constexpr int kTries = 2000;
  std::thread other([&] {
    for (int i = 0; i < kTries; ++i) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return turn == 1; });
      turn = 0;
      cv.notify_all();
    }
  });
  std::vector<double> us;
  us.reserve(kTries);
  for (int i = 0; i < kTries; ++i) {
    auto t0 = Clock::now();
    std::unique_lock lk(mu);
    turn = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return turn == 0; });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  other.join();
  std::nth_element(us.begin(), us.begin() + kTries / 2, us.end());
  return us[kTries / 2];
}

// What the gateway must write for every capture, with nothing else around it: its two info
// lines to standard error and to the log file, and the decoded-service line on standard output,
// appended to files in the directory the gateway writes its own to. p50 of many tries, in us.
// They are written before the answer leaves (a reader of the log sees them by then), so this
// much of the gap stays however lean the rest becomes. Written back to back they are warm: a
// lower bound of what they cost inside a capture.
double requiredWritesUs(const std::string& dir, const std::vector<std::string>& lines) {
  int err = ::open((dir + "/floor.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int log = ::open((dir + "/floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int out = ::open((dir + "/floor.stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct Closer {
    std::vector<int> fds;
    ~Closer() {
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    }
  } closer{{err, log, out}};
  if (err < 0 || log < 0 || out < 0) throw std::runtime_error("cannot open the files of the write floor in " + dir);
  // Each info line goes to standard error and the log file; the last line is the stdout one.
  std::vector<std::pair<int, const std::string*>> writes;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k + 1 == lines.size()) {
      writes.emplace_back(out, &lines[k]);
    } else {
      writes.emplace_back(err, &lines[k]);
      writes.emplace_back(log, &lines[k]);
    }
  }
  constexpr int kTries = 2000;
  std::vector<double> us;
  us.reserve(kTries);
  for (int i = 0; i < kTries; ++i) {
    auto t0 = Clock::now();
    for (const auto& [fd, l] : writes)
      if (::write(fd, l->data(), l->size()) != static_cast<ssize_t>(l->size()))
        throw std::runtime_error("write of the write floor failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::nth_element(us.begin(), us.begin() + kTries / 2, us.end());
  return us[kTries / 2];
}

// The lines of one capture as the gateway wrote them: the info lines of the last capture in
// its standard error, then its last decoded-service line. Lengths of a typical run if absent.
std::vector<std::string> captureLines(const std::string& stderrText, const std::string& stdoutText) {
  std::vector<std::string> lines;
  auto lastLineWith = [](const std::string& text, const std::string& what) -> std::pair<std::string, size_t> {
    auto at = text.rfind(what);
    if (at == std::string::npos) return {"", std::string::npos};
    auto begin = text.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    auto end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    return {text.substr(begin, end - begin), end};
  };
  auto [request, after] = lastLineWith(stderrText, "CaptureProcess request received");
  if (!request.empty()) {
    lines.push_back(request);
    auto end = stderrText.find('\n', after);
    if (end != std::string::npos) lines.push_back(stderrText.substr(after, end + 1 - after));
  }
  auto decoded = lastLineWith(stdoutText, "Decoded service").first;
  if (lines.size() != 2 || decoded.empty()) return {std::string(135, 'x'), std::string(75, 'x'), std::string(139, 'x')};
  lines.push_back(decoded);
  return lines;
}

int positive(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    int v = std::stoi(text, &used);
    if (used == text.size() && v > 0) return v;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument(fmt::format("{} wants a positive whole number, not \"{}\"", flag, text));
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " wants a value");
      return argv[++i];
    };
    if (a == "--binary") o.binary = value();
    else if (a == "--before") o.before.push_back(value());
    else if (a == "--captures") o.captures = positive(a, value());
    else if (a == "--counted") o.counted = positive(a, value());
    else if (a == "--warmup") o.warmup = positive(a, value());
    else if (a == "--block") o.block = positive(a, value());
    else if (a == "--keep") o.keep = true;
    else if (a == "--byte-reads") o.byteReads = true;
    else if (a == "--status") o.status = true;
    else if (a == "--rows") o.rows = positive(a, value());
    else if (a == "-h" || a == "--help") {
      usage(std::cout);
      std::exit(0);
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  if (o.rows > 0) o.status = true;
  return o;
}

// bin/qelvo-scale-reader in the nearest build directory above this program.
std::string findBinary() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path dir = self.parent_path(); !ec && !dir.empty(); dir = dir.parent_path()) {
    fs::path candidate = dir / "bin" / "qelvo-scale-reader";
    if (fs::exists(candidate)) return candidate.string();
    if (dir == dir.root_path()) break;
  }
  throw std::runtime_error("no bin/qelvo-scale-reader above " + self.string() + "; give --binary");
}

std::string utcNow() {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The last lines of the text.
std::string tail(const std::string& text, size_t lines) {
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;
  for (size_t n = 0; n < lines; ++n) {
    auto nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at + 1);
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// The temporary directory and the gateway processes. Cleaned up on every way out: normal end,
// exception, SIGINT/SIGTERM/SIGHUP (a watcher thread); if this program is killed outright, the
// kernel kills the gateways (parent-death signal) and only the directory stays behind.
class Cleanup {
 public:
  static Cleanup& Get() {
    static Cleanup c;
    return c;
  }
  void SetDir(const std::string& d) {
    std::lock_guard lk(mu_);
    dir_ = d;
  }
  void SetKeep(bool k) { keep_ = k; }
  void AddGateway(pid_t pid) {
    std::lock_guard lk(mu_);
    pids_.push_back(pid);
  }
  // Asks the gateways to stop (SIGINT), kills their process groups if they linger, removes the
  // directory unless asked to keep it.
  void Run() {
    std::lock_guard lk(mu_);
    stopGateways();
    if (!dir_.empty()) {
      if (keep_) {
        std::cerr << "roundtrip: kept " << dir_ << "\n";
      } else {
        std::error_code ec;
        fs::remove_all(dir_, ec);
      }
      dir_.clear();
    }
  }
  // Stops the gateways now (the directory stays).
  void StopGateways() {
    std::lock_guard lk(mu_);
    stopGateways();
  }
  // Exit status of a gateway that has ended, if one has.
  std::optional<int> Reap() {
    std::lock_guard lk(mu_);
    for (auto it = pids_.begin(); it != pids_.end(); ++it) {
      int status = 0;
      if (::waitpid(*it, &status, WNOHANG) == *it) {
        pids_.erase(it);
        return status;
      }
    }
    return std::nullopt;
  }

 private:
  void stopGateways() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGINT);
      int status = 0;
      auto deadline = Clock::now() + 3s;
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
          ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      ::kill(-pid, SIGKILL);  // anything it started
    }
    pids_.clear();
  }

  std::mutex mu_;
  std::string dir_;
  std::vector<pid_t> pids_;
  bool keep_ = false;
};

// Blocks the stop signals in every thread (call before any thread starts) and handles them on
// one watcher thread.
void watchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    std::cerr << "roundtrip: " << ::strsignal(sig) << ", stopping\n";
    Cleanup::Get().Run();
    std::_Exit(128 + sig);
  }).detach();
}

// Whether the binary's -h text lists the flag.
bool knowsFlag(const std::string& binary, const std::string& flag) {
  std::string cmd = "'" + binary + "' -h 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ::pclose(p);
  return text.find("  " + flag + " ") != std::string::npos || text.find("  " + flag + "\n") != std::string::npos;
}

pid_t spawnGateway(const std::string& binary, const std::string& workDir, const std::string& outPath,
                   const std::string& errPath, const std::string& statusListen) {
  // A small, known environment: nothing of the caller's settings reaches the gateway.
  std::vector<std::string> env{
      "HOME=" + workDir,
      "TZ=UTC",
      "QELVO_DATE_PROGRAM=/bin/true",  // never this machine's clock
      "QELVO_CONNECT_RETRY_MS=300",
      "QELVO_WS_RETRY_MIN_MS=100",
      "QELVO_WS_RETRY_UNIT_MS=5",
  };
  if (const char* p = ::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  std::vector<std::string> argv{binary, "-config-path", workDir};
  // Builds from before the status view have no such flag (and no view to turn off).
  if (knowsFlag(binary, "-status-listen")) argv.insert(argv.end(), {"-status-listen", statusListen});
  return testsupport::StartChild({.argv = argv,
                                  .env = env,
                                  .workDir = workDir,
                                  .outPath = outPath,
                                  .errPath = errPath,
                                  .dieWithParent = true});
}

// The central system: answers the gateway's own calls and hands the answer to the one call of
// ours in flight to whoever waits for it, with the time it arrived.
class Central {
 public:
  Central() {
    server_.SetHandler([this](int session, const std::string& frame) -> std::vector<std::string> {
      auto at = Clock::now();
      if (frame.rfind("[3,", 0) == 0 || frame.rfind("[4,", 0) == 0) {
        std::lock_guard lk(mu_);
        if (waiting_ && !answer_) {
          answer_ = frame;
          answerAt_ = at;
          cv_.notify_all();
        }
        return {};
      }
      auto j = json::parse(frame, nullptr, false);
      if (!j.is_array() || j.size() != 4 || j[0] != 2 || !j[1].is_string() || !j[2].is_string()) return {};
      const std::string action = j[2];
      json payload = json::object();
      if (action == "BootNotification") {
        // A long interval keeps heartbeats out of the measurement.
        payload = {{"currentTime", utcNow()}, {"interval", 3600}, {"status", "Accepted"}};
        std::lock_guard lk(mu_);
        booted_.insert(session);
      } else if (action == "Heartbeat") {
        payload = {{"currentTime", utcNow()}};
      }
      return {cs::ResultFrame(j[1].get<std::string>(), payload)};
    });
    server_.Start();
  }
  ~Central() { server_.Stop(); }

  uint16_t Port() const { return server_.Port(); }
  std::string URL() const { return server_.URL(); }
  // Whether the session has sent its boot notification.
  bool Booted(int session) {
    std::lock_guard lk(mu_);
    return booted_.count(session) != 0;
  }
  // The id of the open session that came in on the path, or 0.
  int SessionOn(const std::string& path) const {
    for (const auto& s : server_.Sessions())
      if (s.Open && s.Path == path) return s.Id;
    return 0;
  }

  struct Answer {
    std::string frame;
    Clock::duration took;
  };
  // One call to the session and its answer; throws when none comes within the time.
  Answer Call(int session, const std::string& id, std::chrono::milliseconds timeout) {
    std::string frame = cs::CallFrame(id, "CaptureProcess", json{{"serviceId", kServiceId}});
    {
      std::lock_guard lk(mu_);
      waiting_ = true;
      answer_.reset();
    }
    auto start = Clock::now();
    if (!server_.SendTo(session, frame)) throw std::runtime_error("the session has gone");
    std::unique_lock lk(mu_);
    bool got = cv_.wait_for(lk, timeout, [&] { return answer_.has_value(); });
    waiting_ = false;
    if (!got) throw std::runtime_error(fmt::format("no answer to call {} within {} ms", id, timeout.count()));
    return {*answer_, answerAt_ - start};
  }

 private:
  cs::Server server_;
  std::mutex mu_;
  std::set<int> booted_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::optional<std::string> answer_;
  Clock::time_point answerAt_;
};

// Checks an answer; the text of what is wrong with it, empty when it is right.
// weight: the weight text the terminal's reading gives; empty: any.
std::string checkAnswer(const std::string& frame, const std::string& id, bool gateway,
                        const std::string& weight = "1234.00") {
  auto j = json::parse(frame, nullptr, false);
  if (!j.is_array() || j.size() < 3 || j[0] != 3 || j[1] != id) return "not the call result for " + id;
  const json& p = j[2];
  if (!p.is_object() || p.value("status", "") != "Accepted") return "not Accepted";
  if (!gateway) return "";
  try {
    const json& values = p.at("processValue").at(0).at("sampledValue");
    for (const auto& v : values)
      if (v.value("measurand", "") == "weight") {
        const std::string got = v.value("value", "");
        return (weight.empty() ? !got.empty() : got == weight) ? "" : "wrong weight";
      }
  } catch (const json::exception&) {
  }
  return "no weight";
}

struct Stats {
  double p50us, p99us;
};

// Nearest-rank percentiles.
Stats percentiles(std::vector<Clock::duration> v) {
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
    size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return std::chrono::duration<double, std::micro>(v[std::clamp<size_t>(i, 1, v.size()) - 1]).count();
  };
  return {rank(0.50), rank(0.99)};
}

// System calls counted by strace -c: the total and the count of each call.
struct SyscallCount {
  long total = 0;
  std::vector<std::pair<std::string, long>> calls;  // most frequent first
};

// Reads the summary table strace -c writes: per call "% time, seconds, usecs/call, calls,
// [errors], name"; the total is summed here (its line has other columns).
SyscallCount parseStraceSummary(const std::string& text) {
  SyscallCount c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> tok;
    for (std::string t; ls >> t;) tok.push_back(t);
    if (tok.size() < 5 || !std::isdigit(static_cast<unsigned char>(tok[0][0])) || tok.back() == "total") continue;
    long n = std::atol(tok[3].c_str());
    c.calls.emplace_back(tok.back(), n);
    c.total += n;
  }
  std::sort(c.calls.begin(), c.calls.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return c;
}

// Runs `work` with strace -c attached to the target (a process with -f: all its threads; one
// thread without); the system calls made meanwhile. Throws when strace cannot attach.
template <class Work>
SyscallCount straceDuring(const std::string& root, const std::string& name, std::vector<std::string> target,
                          const Work& work) {
  std::string strace;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/strace").c_str(), X_OK) == 0) {
      strace = std::string(dir) + "/strace";
      break;
    }
  }
  if (strace.empty()) throw std::runtime_error("strace is not installed");
  const std::string out = root + "/strace-" + name + ".txt", err = root + "/strace-" + name + ".err";
  std::vector<std::string> argv{strace, "-c", "-o", out};
  argv.insert(argv.end(), target.begin(), target.end());
  std::vector<std::string> env;
  if (const char* p = ::getenv("PATH")) env.push_back(std::string("PATH=") + p);
  pid_t pid = testsupport::StartChild({.argv = argv,
                                       .env = env,
                                       .workDir = root,
                                       .outPath = root + "/strace.stdout",
                                       .errPath = err,
                                       .dieWithParent = true});
  auto stop = [&] {
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
  };
  auto deadline = Clock::now() + 10s;
  while (testsupport::ReadWholeFile(err).find("attached") == std::string::npos) {
    int st = 0;
    const bool ended = ::waitpid(pid, &st, WNOHANG) == pid;
    if (ended || Clock::now() >= deadline) {
      if (!ended) stop();
      throw std::runtime_error("strace did not attach: " + tail(testsupport::ReadWholeFile(err), 3));
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);  // every thread of the process attached
  try {
    work();
  } catch (...) {
    stop();
    throw;
  }
  stop();
  return parseStraceSummary(testsupport::ReadWholeFile(out));
}

void printSyscalls(const char* who, const SyscallCount& c, int captures) {
  std::string parts;
  for (const auto& [name, n] : c.calls) {
    double each = static_cast<double>(n) / captures;
    if (each < 0.05) continue;
    parts += fmt::format("{}{} {:.1f}", parts.empty() ? "" : ", ", name, each);
  }
  std::cout << fmt::format("  {:<9} {:5.1f} per capture: {}\n", who, static_cast<double>(c.total) / captures, parts);
}

long residentKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// One plain GET on its own connection, as a browser on this machine sends it; the answer,
// nullopt on failure.
std::optional<std::string> fetch(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      got.emplace();
      char buf[16384];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got->append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (got && got->rfind("HTTP/1.1 200", 0) != 0) got.reset();
  return got;
}

// Seeds the gateway's database with rows weighings of the bench's service, oldest first: every
// other one a camera weighing with an image, most of those sent, some failing, a few abandoned.
void seedWeighings(const std::string& path, int rows) {
  auto db = store::OpenDatabase(path);
  if (!db) throw std::runtime_error("seed: " + db.error().Text());
  store::Weighings w("weighings", *db);
  if (auto st = w.CreateIfNotExists(); !st) throw std::runtime_error("seed: " + st.error().Text());
  auto s = (*db)->Lock();
  const std::string sql = fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO weighings (Datetime, Weight, ULID, ServiceID, ServiceType, SeqNumber, ImageFiles, ImagesSentAt, "
      "ImageSendAttempts, ImageSendError, CameraPhaseEndedAt) "
      "SELECT datetime('2026-01-01', '+' || i || ' seconds') || '+00:00', i % 5000, printf('01BENCH%019d', i), "
      "'{1}', 'systec_toledo', '', "
      "CASE WHEN i % 2 = 1 THEN printf('{1}_front_slot1_%d.jpg', i) END, "
      "CASE WHEN i % 2 = 1 AND i % 50 != 1 THEN datetime('2026-01-01', '+' || (i + 5) || ' seconds') || '+00:00' END, "
      "CASE WHEN i % 2 = 1 AND i % 50 = 1 THEN i % 4 ELSE 0 END, "
      "CASE WHEN i % 2 = 1 AND i % 50 = 1 THEN 'core API answered 502' END, "
      "datetime('2026-01-01', '+' || i || ' seconds') || '+00:00' FROM n",
      rows, kServiceId);
  for (const char* step : {"BEGIN IMMEDIATE", sql.c_str(), "COMMIT"})
    if (auto st = s.Exec(step); !st) throw std::runtime_error("seed: " + st.error().Text());
}

// Capture round trips in alternating phases of one second: /metrics scraped ten times a
// second by another thread, or left alone. Same process, same connection, so the two sets
// differ only by the scraping.
template <class Trouble>
int runStatus(const Options& opt, Central& central, int session, pid_t pid, const std::string& stderrText,
              long offKiB, long idleKiB, const Trouble& trouble) {
  std::smatch m;
  if (!std::regex_search(stderrText, m, std::regex(R"(status view on http://127\.0\.0\.1:([0-9]+)/)")))
    throw trouble("the gateway did not say where its status view listens");
  const int port = std::stoi(m[1]);
  int next = 0;
  auto oneCall = [&] {
    std::string id = fmt::format("st-{}", ++next);
    auto a = central.Call(session, id, 10s);
    if (auto bad = checkAnswer(a.frame, id, true, opt.rows > 0 ? "" : "1234.00"); !bad.empty())
      throw trouble("answer to " + id + ": " + bad + ": " + a.frame);
    return a.took;
  };
  // With a seeded database the page is scraped too: it reads the most.
  std::vector<std::string> paths{"/metrics"};
  if (opt.rows > 0) paths.insert(paths.begin(), "/");
  for (int i = 0; i < opt.warmup; ++i) oneCall();

  std::atomic<bool> scraping{false}, done{false};
  std::vector<double> scrapeUs;
  long scrapeBytes = 0;
  int scrapeFailures = 0;
  std::thread scraper([&] {
    while (!done) {
      if (scraping) {
        for (const auto& path : paths) {
          auto t0 = Clock::now();
          auto got = fetch(port, path);
          scrapeUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (!got) ++scrapeFailures;
          else scrapeBytes = static_cast<long>(got->size());
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::vector<Clock::duration> quiet, scraped;
  auto started = Clock::now();
  // At least ten phases: five of them with some ten scrapes each.
  for (int phase = 0;
       phase < 10 || static_cast<int>(quiet.size()) < opt.captures || static_cast<int>(scraped.size()) < opt.captures;
       ++phase) {
    const bool on = phase % 2 == 1;
    auto& out = on ? scraped : quiet;
    scraping = on;
    auto end = Clock::now() + 1s;
    while (Clock::now() < end) out.push_back(oneCall());
  }
  scraping = false;
  done = true;
  scraper.join();
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const long afterKiB = residentKiB(pid);

  auto q = percentiles(quiet), s = percentiles(scraped);
  std::sort(scrapeUs.begin(), scrapeUs.end());
  const double scrapeP50 = scrapeUs.empty() ? 0 : scrapeUs[scrapeUs.size() / 2];
  std::cout << fmt::format(
      "roundtrip --status: CaptureProcess round trips in alternating 1 s phases, {:.1f} s in all\n", seconds);
  std::cout << fmt::format("  unscraped        {:6} calls  p50 {:9.1f} us   p99 {:9.1f} us\n", quiet.size(), q.p50us,
                           q.p99us);
  std::cout << fmt::format("  {:<16} {:6} calls  p50 {:9.1f} us   p99 {:9.1f} us\n",
                           opt.rows > 0 ? "/, /metrics 10/s" : "/metrics 10/s", scraped.size(), s.p50us, s.p99us);
  std::cout << fmt::format("  ratio                         p50 {:9.2f}      p99 {:9.2f}      (within noise: about 1)\n",
                           s.p50us / q.p50us, s.p99us / q.p99us);
  std::cout << fmt::format("  scrapes          {:6}        p50 {:9.1f} us   {} bytes each, {} failed\n", scrapeUs.size(),
                           scrapeP50, scrapeBytes, scrapeFailures);
  std::cout << fmt::format("  resident memory  view off {} KiB, on and idle {} KiB ({:+} KiB), after the run {} KiB\n",
                           offKiB, idleKiB, idleKiB - offKiB, afterKiB);
  if (opt.rows > 0) {
    // The view's own account of its longest database read (how long it held the shared lock).
    double longest = -1;
    if (auto m = fetch(port, "/metrics")) {
      std::smatch v;
      if (std::regex_search(*m, v, std::regex(R"(\nqelvo_scale_reader_status_read_longest_seconds ([0-9.e+-]+))")))
        longest = std::stod(v[1]);
    }
    std::cout << fmt::format("capture while scraped at {} rows: p50 ratio {:.2f}, p99 ratio {:.2f}, longest view read {:.1f} ms\n",
                             opt.rows, s.p50us / q.p50us, s.p99us / q.p99us, longest * 1000);
  }
  return scrapeFailures == 0 ? 0 : 1;
}

// One side of the comparison: a gateway or the baseline peer.
struct Side {
  std::string name;
  bool gateway = false;
  pid_t pid = -1;
  int session = 0;
  std::string workDir, errPath, outPath;
  std::vector<Clock::duration> took;
  std::optional<SyscallCount> calls;
};

int run(const Options& opt) {
  std::string binary = opt.binary.empty() ? findBinary() : fs::absolute(opt.binary).string();
  if (::access(binary.c_str(), X_OK) != 0) throw std::runtime_error(binary + " is not an executable");
  std::vector<std::string> before;
  for (const auto& b : opt.before) {
    before.push_back(fs::absolute(b).string());
    if (::access(before.back().c_str(), X_OK) != 0) throw std::runtime_error(before.back() + " is not an executable");
  }

  auto& cleanup = Cleanup::Get();
  cleanup.SetKeep(opt.keep);
  std::string tmpl = (fs::temp_directory_path() / "qelvo-roundtrip.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  const std::string root = tmpl;
  cleanup.SetDir(root);

  scalesim::Options so;
  // A terminal without sequence numbers: the gateway writes a row for each capture.
  so.kind = opt.rows > 0 ? scalesim::Kind::Systec : scalesim::Kind::Rhewa;
  so.host = "127.0.0.1";
  so.weight = 1234;
  std::string simError;
  auto sim = scalesim::Simulator::Start(so, &simError);
  if (!sim) throw std::runtime_error("scale simulator: " + simError);

  Central central;

  // Each gateway in a working directory of its own, under an identifier of its own.
  auto prepare = [&](Side& g, const std::string& dirName, const std::string& gatewayId) {
    g.gateway = true;
    g.workDir = root + "/" + dirName;
    g.errPath = root + "/" + dirName + ".stderr";
    g.outPath = root + "/" + dirName + ".stdout";
    fs::create_directories(g.workDir);
    std::ofstream(g.workDir + "/pakto-scale-config.yaml")
        << "gateway_identifier: " << gatewayId << "\n"
        << "gateway_password: bench-pass\n"
        << "control_centre_url: " << central.URL() << "\n"
        << "gateway_model: bench\n"
        << "firmware_version: 1.0.0\n"
        << "disable_statusnotification: true\n"
        << "status_read_interval_seconds: 3600\n";
    std::ofstream(g.workDir + "/scale-config.yaml") << "services:\n"
                                                    << "  - identifier: " << kServiceId << "\n"
                                                    << (opt.rows > 0 ? "    protocol: toledo\n    type: systec_toledo\n"
                                                                     : "    protocol: tcp\n    type: rhewa\n")
                                                    << "    ip_address: 127.0.0.1\n"
                                                    << "    port: \"" << sim->Port() << "\"\n";
  };
  auto trouble = [&](const Side& g, const std::string& what) {
    return std::runtime_error(fmt::format("{}: {}\n--- {} standard error (last lines) ---\n{}", g.name, what, g.name,
                                          tail(testsupport::ReadWholeFile(g.errPath), 20)));
  };
  // Starts a gateway and waits for its boot.
  auto startGateway = [&](Side& g, const std::string& bin, const std::string& gatewayId,
                          const std::string& statusListen) {
    g.pid = spawnGateway(bin, g.workDir, g.outPath, g.errPath, statusListen);
    cleanup.AddGateway(g.pid);
    auto deadline = Clock::now() + 20s;
    while (!((g.session = central.SessionOn("/" + gatewayId)) != 0 && central.Booted(g.session))) {
      if (auto st = cleanup.Reap()) throw trouble(g, "a gateway ended during start-up: " + describeStatus(*st));
      if (Clock::now() >= deadline) throw trouble(g, "no boot within 20 s");
      std::this_thread::sleep_for(10ms);
    }
  };

  if (opt.status) {
    // The same gateway without its status view, for the memory figure; then the one measured.
    Side off{.name = "gateway"};
    prepare(off, "work", kGatewayId);
    if (opt.rows > 0) {
      auto t0 = Clock::now();
      seedWeighings(off.workDir + "/weighings.db", opt.rows);
      std::cout << fmt::format("roundtrip --status: {} weighings seeded in {:.1f} s\n", opt.rows,
                               std::chrono::duration<double>(Clock::now() - t0).count());
    }
    off.errPath = root + "/gateway-off.stderr";
    startGateway(off, binary, kGatewayId, "off");
    std::this_thread::sleep_for(1s);
    const long offKiB = residentKiB(off.pid);
    cleanup.StopGateways();
    while (central.SessionOn(std::string("/") + kGatewayId) == off.session) std::this_thread::sleep_for(10ms);
    Side g{.name = "gateway"};
    prepare(g, "work", kGatewayId);
    startGateway(g, binary, kGatewayId, "127.0.0.1:0");
    std::this_thread::sleep_for(1s);
    const long onKiB = residentKiB(g.pid);
    return runStatus(opt, central, g.session, g.pid, testsupport::ReadWholeFile(g.errPath), offKiB, onKiB,
                     [&](const std::string& what) { return trouble(g, what); });
  }

  std::vector<Side> sides;
  sides.push_back(Side{.name = "gateway"});
  prepare(sides.back(), "work", kGatewayId);
  startGateway(sides.back(), binary, kGatewayId, "127.0.0.1:0");
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string id = fmt::format("{}-{}", kGatewayId, i + 1);
    std::string name = fs::path(before[i]).filename().string();
    if (name == "gateway" || name == "baseline") name += fmt::format("-{}", i + 1);
    sides.push_back(Side{.name = name});
    prepare(sides.back(), fmt::format("work-{}", i + 1), id);
    startGateway(sides.back(), before[i], id, "127.0.0.1:0");
  }

  roundtrip::PeerOptions po;
  po.csPort = central.Port();
  po.path = kBaselinePath;
  po.scalePort = sim->Port();
  po.byteReads = opt.byteReads;
  roundtrip::BaselinePeer peer(po);
  auto deadline = Clock::now() + 5s;
  Side base{.name = "baseline"};
  while ((base.session = central.SessionOn(kBaselinePath)) == 0) {
    if (Clock::now() >= deadline) throw std::runtime_error("the baseline peer did not connect");
    std::this_thread::sleep_for(5ms);
  }
  sides.push_back(std::move(base));

  int next = 0;
  auto oneCall = [&](const Side& s) {
    std::string id = fmt::format("rt-{}", ++next);
    Central::Answer a;
    try {
      a = central.Call(s.session, id, 10s);
    } catch (const std::exception& e) {
      if (s.gateway) throw trouble(s, e.what());
      throw std::runtime_error(fmt::format("baseline: {} {}", e.what(), peer.Failure()));
    }
    if (auto bad = checkAnswer(a.frame, id, s.gateway); !bad.empty())
      throw std::runtime_error(fmt::format("{} answer to {}: {}: {}", s.name, id, bad, a.frame));
    return a.took;
  };

  for (int i = 0; i < opt.warmup; ++i)
    for (const auto& s : sides) oneCall(s);

  for (auto& s : sides) s.took.reserve(static_cast<size_t>(opt.captures));
  auto started = Clock::now();
  for (int turn = 0;; ++turn) {
    bool more = false;
    // Who goes first changes every turn, so that none always follows another.
    for (size_t k = 0; k < sides.size(); ++k) {
      auto& s = sides[(k + static_cast<size_t>(turn)) % sides.size()];
      for (int i = 0; i < opt.block && static_cast<int>(s.took.size()) < opt.captures; ++i) s.took.push_back(oneCall(s));
      more = more || static_cast<int>(s.took.size()) < opt.captures;
    }
    if (!more) break;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // System calls per capture, counted apart from the timed round trips (strace slows each call).
  std::string countTrouble;
  try {
    for (auto& s : sides) {
      std::vector<std::string> target = s.gateway ? std::vector<std::string>{"-f", "-p", std::to_string(s.pid)}
                                                  : std::vector<std::string>{"-p", std::to_string(peer.ThreadId())};
      s.calls = straceDuring(root, s.name, target, [&] {
        for (int i = 0; i < opt.counted; ++i) oneCall(s);
      });
    }
  } catch (const std::exception& e) {
    countTrouble = e.what();
  }

  peer.Stop();
  if (auto st = cleanup.Reap()) throw trouble(sides[0], "a gateway ended during the run: " + describeStatus(*st));

  const double handOff = handOffRoundTripUs();
  const double writes = requiredWritesUs(
      root, captureLines(testsupport::ReadWholeFile(sides[0].errPath), testsupport::ReadWholeFile(sides[0].outPath)));
  const Side& baseline = sides.back();
  auto b = percentiles(baseline.took);
  std::cout << fmt::format(
      "roundtrip: CaptureProcess call -> result on 127.0.0.1, Rhewa simulator answering at once;\n"
      "  {} measured round trips each after {} warm-up, in turns of {}, {:.1f} s\n",
      opt.captures, opt.warmup, opt.block, seconds);
  if (!before.empty()) {
    std::cout << fmt::format("  {:<9} {}\n", "gateway", binary);
    for (size_t i = 0; i < before.size(); ++i) std::cout << fmt::format("  {:<9} {}\n", sides[i + 1].name, before[i]);
  }
  for (const auto& s : sides) {
    if (!s.gateway) continue;
    auto g = percentiles(s.took);
    std::cout << fmt::format("  {:<9} p50 {:9.1f} us   p99 {:9.1f} us\n", s.name.substr(0, 9), g.p50us, g.p99us);
  }
  std::cout << fmt::format("  baseline  p50 {:9.1f} us   p99 {:9.1f} us   (same WebSocket and TCP work, no gateway{})\n",
                           b.p50us, b.p99us, opt.byteReads ? ", byte reads" : "");
  bool within = true;
  for (const auto& s : sides) {
    if (!s.gateway) continue;
    auto g = percentiles(s.took);
    const double ratio = g.p50us / b.p50us;
    within = within && ratio <= 1.5;
    std::cout << fmt::format("  ratio     p50 {:9.2f}      p99 {:9.2f}      {}, against the baseline (bound at p50: <= 1.5)\n",
                             ratio, g.p99us / b.p99us, s.name);
    std::cout << fmt::format("  gap       p50 {:9.1f} us   p99 {:9.1f} us   {}\n", g.p50us - b.p50us,
                             g.p99us - b.p99us, s.name);
  }
  for (size_t i = 1; i + 1 < sides.size(); ++i) {
    auto g = percentiles(sides[0].took), p = percentiles(sides[i].took);
    std::cout << fmt::format("  gateway against {}: p50 {:5.2f}   p99 {:5.2f}\n", sides[i].name, g.p50us / p.p50us,
                             g.p99us / p.p99us);
  }
  if (countTrouble.empty()) {
    std::cout << fmt::format("  system calls, all threads, strace -f -c over {} more round trips each:\n", opt.counted);
    for (const auto& s : sides) printSyscalls(s.name.c_str(), *s.calls, opt.counted);
  } else {
    std::cout << "  system calls: not counted (" << countTrouble << ")\n";
  }
  std::cout << fmt::format("  machine   a thread hand-off there and back takes {:.1f} us at p50 (the gateway hands each "
                           "call from its io thread to its handler thread and the reply back)\n",
                           handOff);
  std::cout << fmt::format("  floor     the lines the gateway writes before each answer (two info lines to standard "
                           "error and the log file, the decoded-service line) take {:.1f} us at p50 written back to "
                           "back; with the hand-off there and back {:.1f} us: the rest of the gap is the gateway's own work\n",
                           writes, writes + handOff);
  // On a loaded machine a woken thread waits for the next scheduler tick (some ms); both sides
  // then measure mostly that wait, and the ratio tells little about the gateway.
  if (b.p50us > 1500)
    std::cout << "  note: the baseline alone takes over 1.5 ms at p50: the machine is busy, run again when it is quieter\n";
  std::cout << fmt::format("  bound     p50 within 1.5x of the baseline: {}\n", within ? "yes" : "NO");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  try {
    opt = parseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "roundtrip: " << e.what() << "\n";
    usage(std::cerr);
    return 2;
  }
  watchSignals();
  int code = 1;
  try {
    code = run(opt);
  } catch (const std::exception& e) {
    std::cerr << "roundtrip: " << e.what() << "\n";
  }
  Cleanup::Get().Run();
  return code;
}
