/*
 * Runs a program as a child process in a temporary directory of its own and lets a test watch it
 * from outside. StartProgram launches the child with its output going to files, so the waits
 * simply reread those files or poll the process until a deadline. Running, WaitExit and Kill share
 * pid_ and last_: whichever first sees the end collects the child, stores its status in last_ and
 * sets pid_ to -1. After that, signals and kills do nothing until the next start. Two helpers at
 * the end supply standard central system answers and start the scale simulator.
 */
#include "e2e/harness.h"

#include "support/paths.h"
#include "support/process.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Turns the raw waitpid status into fields. A status that is neither an exit nor a signal leaves
// both flags false, which DescribeExit reports as "unknown end".
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signaled = true;
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

std::string DescribeExit(const std::optional<ExitStatus>& s) {
  if (!s) return "still running";
  if (s->exited) return "exit code " + std::to_string(s->code);
  if (s->signaled) return "signal " + std::to_string(s->signal);
  return "unknown end";
}

Harness::Harness() {
  std::string base = fs::temp_directory_path().string() + "/qelvo-e2e.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy of the
  // path.
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl.data();
  dir_ = root_ + "/work";
  fs::create_directories(dir_);
  // Only variables that are set are passed on; an unset TZ stays unset for the child instead of
  // becoming empty.
  for (const char* name : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(name)) env_[name] = v;
  }
  env_["HOME"] = dir_;
  // A preferred log directory this test owns and that does not exist: the log goes to ./log
  // whatever this machine has under /var/log.
  env_["QELVO_LOG_DIR"] = root_ + "/no-preferred-log-dir/";
}

Harness::~Harness() {
  // The child goes first, so it cannot write into the directory while that is being removed.
  Kill();
  if (!::getenv("QELVO_E2E_KEEP")) {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string Harness::BinaryPath() { return testsupport::BinaryPath(); }

// An absolute rel replaces the working directory altogether, as the path operator defines it.
std::string Harness::Path(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }

void Harness::WriteFile(const std::string& rel, const std::string& content, unsigned mode) {
  std::string p = Path(rel);
  fs::create_directories(fs::path(p).parent_path());
  {
    // The inner scope closes the file before the mode is set, so a script is complete and no
    // longer open for writing when it is run.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

std::string Harness::ReadFile(const std::string& rel) const { return testsupport::ReadWholeFile(Path(rel)); }

bool Harness::Exists(const std::string& rel) const {
  std::error_code ec;
  return fs::exists(Path(rel), ec);
}

void Harness::Start(const std::vector<std::string>& args) { StartProgram(BinaryPath(), args); }

void Harness::StartProgram(const std::string& program, const std::vector<std::string>& args) {
  // A harness holds one child at a time; a second start kills the first.
  Kill();
  ++run_;
  // Outside the working directory, which belongs to the gateway.
  outPath_ = root_ + "/run" + std::to_string(run_) + ".stdout";
  errPath_ = root_ + "/run" + std::to_string(run_) + ".stderr";
  // Clears the status of the previous run so that WaitExit and Describe cannot report it for this
  // one.
  last_.reset();

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The child gets this list as its environment, not the one of the test process.
  std::vector<std::string> env;
  for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
  pid_ = testsupport::StartChild({.argv = argv, .env = env, .workDir = dir_, .outPath = outPath_, .errPath = errPath_});
}

bool Harness::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG makes this a poll: 0 means still running, the pid means ended and collected. An error
  // counts as not running and leaves last_ as it was.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    last_ = decode(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

std::string Harness::Stdout() const { return outPath_.empty() ? "" : testsupport::ReadWholeFile(outPath_); }
std::string Harness::Stderr() const { return errPath_.empty() ? "" : testsupport::ReadWholeFile(errPath_); }

bool Harness::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, Stream s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string have = s == Stream::Out ? Stdout() : s == Stream::Err ? Stderr() : Output();
    if (have.find(text) != std::string::npos) return true;
    // Once the process has ended and its output did not contain the text, it never will.
    bool running = Running();
    if (!running) {
      // Text may have been written between the first read and the end of the process, so the
      // output is read once more before giving up.
      have = s == Stream::Out ? Stdout() : s == Stream::Err ? Stderr() : Output();
      return have.find(text) != std::string::npos;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool Harness::WaitForFile(const std::string& rel, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The text is looked for before the clock is checked, so even a zero time-out gets one look at
    // the file.
    if (ReadFile(rel).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void Harness::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<ExitStatus> Harness::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // If nothing was ever started, last_ is empty, and the result looks the same as a time-out.
    if (!Running()) return last_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

ExitStatus Harness::Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  Start(args);
  auto s = WaitExit(timeout);
  if (!s) {
    Kill();
    // After a time-out both flags are false and the code is -1, so a test that expects a normal
    // exit code fails.
    return ExitStatus{};
  }
  return *s;
}

void Harness::Kill() {
  // This guard is vital: kill with a pid of -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // its own process group, children included
  ::kill(pid_, SIGKILL);
  int status = 0;
  // SIGKILL cannot be caught, so this wait blocks only until the child is gone, and it leaves no
  // zombie behind.
  if (::waitpid(pid_, &status, 0) == pid_) last_ = decode(status);
  pid_ = -1;
}

std::string Harness::Describe() const {
  return DescribeExit(last_) + "\n--- stdout ---\n" + Stdout() + "--- stderr ---\n" + Stderr();
}

void Harness::Stop(int sig, std::chrono::milliseconds bound) {
  if (!Running()) return;
  Signal(sig);
  if (!WaitExit(bound)) Kill();
}

std::optional<nlohmann::json> AcceptingCentralSystem(const std::string& action, const nlohmann::json&) {
  using nlohmann::json;
  if (action == "BootNotification") {
    // The interval of 60 keeps heartbeats out of short tests.
    return json{{"currentTime", testsupport::UTCNowText()}, {"interval", 60}, {"status", "Accepted"}};
  }
  if (action == "Heartbeat") return json{{"currentTime", testsupport::UTCNowText()}};
  return json::object();
}

std::string StartScaleSim(Harness& h, const std::vector<std::string>& args) {
  // Port 0 lets the simulator take a free port, which is then read from its output.
  std::vector<std::string> a = {"--port", "0"};
  a.insert(a.end(), args.begin(), args.end());
  h.StartProgram(testsupport::BinaryPath("qelvo-scale-sim"), a);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and the function goes on.
  EXPECT_TRUE(h.WaitForOutput("listening on", std::chrono::seconds(10))) << h.Describe();
  return testsupport::FirstMatch(h.Stdout(), R"(listening on [0-9.]+:([0-9]+))");
}

}  // namespace e2e
