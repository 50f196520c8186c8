#include "e2e/harness.h"

#include "support/paths.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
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

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl.data();
  dir_ = root_ + "/work";
  fs::create_directories(dir_);
  for (const char* name : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = ::getenv(name)) env_[name] = v;
  }
  env_["HOME"] = dir_;
  // A preferred log directory this test owns and that does not exist: the log goes to ./log
  // whatever this machine has under /var/log.
  env_["QELVO_LOG_DIR"] = root_ + "/no-preferred-log-dir/";
}

Harness::~Harness() {
  Kill();
  if (!::getenv("QELVO_E2E_KEEP")) {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
}

std::string Harness::BinaryPath() { return testsupport::BinaryPath(); }

std::string Harness::Path(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }

void Harness::WriteFile(const std::string& rel, const std::string& content, unsigned mode) {
  std::string p = Path(rel);
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

std::string Harness::ReadFile(const std::string& rel) const { return slurp(Path(rel)); }

bool Harness::Exists(const std::string& rel) const {
  std::error_code ec;
  return fs::exists(Path(rel), ec);
}

void Harness::Start(const std::vector<std::string>& args) { StartProgram(BinaryPath(), args); }

void Harness::StartProgram(const std::string& program, const std::vector<std::string>& args) {
  Kill();
  ++run_;
  // Outside the working directory, which belongs to the gateway.
  outPath_ = root_ + "/run" + std::to_string(run_) + ".stdout";
  errPath_ = root_ + "/run" + std::to_string(run_) + ".stderr";
  last_.reset();

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env_) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error("cannot open output files");

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test runner may have SIGINT blocked or ignored; the gateway must see defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(in);
  pid_ = pid;
}

bool Harness::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    last_ = decode(status);
    pid_ = -1;
    return false;
  }
  return r == 0;
}

std::string Harness::Stdout() const { return outPath_.empty() ? "" : slurp(outPath_); }
std::string Harness::Stderr() const { return errPath_.empty() ? "" : slurp(errPath_); }

bool Harness::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, Stream s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string have = s == Stream::Out ? Stdout() : s == Stream::Err ? Stderr() : Output();
    if (have.find(text) != std::string::npos) return true;
    // Once the process has ended and its output did not contain the text, it never will.
    bool running = Running();
    if (!running) {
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
    return ExitStatus{};
  }
  return *s;
}

void Harness::Kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);  // its own process group, children included
  ::kill(pid_, SIGKILL);
  int status = 0;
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
    return json{{"currentTime", testsupport::UTCNowText()}, {"interval", 60}, {"status", "Accepted"}};
  }
  if (action == "Heartbeat") return json{{"currentTime", testsupport::UTCNowText()}};
  return json::object();
}

std::string StartScaleSim(Harness& h, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--port", "0"};
  a.insert(a.end(), args.begin(), args.end());
  h.StartProgram(testsupport::BinaryPath("qelvo-scale-sim"), a);
  EXPECT_TRUE(h.WaitForOutput("listening on", std::chrono::seconds(10))) << h.Describe();
  return testsupport::FirstMatch(h.Stdout(), R"(listening on [0-9.]+:([0-9]+))");
}

}  // namespace e2e
