/*
 * Runs a Node.js script as a child process and exchanges text lines with it over two pipes. Start
 * spawns the child and a reader thread, which cuts the child's output into lines_ and wakes
 * waiters through cv_. Start, WaitForLine and Command scan those lines under mu_ and share
 * consumed_, so a line passed by one call is not offered to the next. Stop ends the child first,
 * because the reader thread finishes only when the child's output does.
 */
#include "node_controller.h"

#include "support/paths.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace opcuatest {

namespace fs = std::filesystem;

std::string SimDir() { return testsupport::OpcuaSimDir(); }

std::string WhyUnavailable() {
  fs::path dir = SimDir();
  if (!fs::exists(dir / "node_modules" / "node-opcua")) {
    return "node-opcua is not installed in " + dir.string() + " (run scripts/install-deps.sh or npm ci there)";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not on PATH";
  return {};
}

std::string NodeController::Start(const std::string& script, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
  // mkstemp writes the final name into this array, so it has to be writable. Stop leaves the log
  // in place, which lets the error text of a failed start point to it.
  char logTemplate[] = "/tmp/opcua-sim-log-XXXXXX";
  int logFd = mkstemp(logTemplate);
  if (logFd < 0) return "mkstemp failed";
  logFile_ = logTemplate;
  char pkiTemplate[] = "/tmp/opcua-sim-pki-XXXXXX";
  if (!mkdtemp(pkiTemplate)) return "mkdtemp failed";
  pkiDir_ = pkiTemplate;

  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 copies on 0 and 1 stay
  // open there. With an inherited in[1] the child would never see the end of its own input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, logFd, 2);
  std::vector<std::string> argv = {"node", (fs::path(SimDir()) / script).string(), "--port", "0", "--pki", pkiDir_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers go into the strings of argv, which must not change until the spawn is done.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // While a write end stayed open here, read would never return 0 and the join in Stop would hang.
  close(out[1]);
  close(logFd);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return "cannot start node";
  }
  pid_ = pid;
  stdin_ = in[1];
  reader_ = std::thread([this, fd = out[0]] { readLoop(fd); });

  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); seen++) {
      // "node <name> <id>" lines, then "ready endpoint=<url> port=<n> ..."
      std::istringstream in(lines_[seen]);
      std::string word, a, b;
      in >> word >> a >> b;
      if (word == "node" && !a.empty() && !b.empty()) nodes_[a] = b;
      if (word == "ready" && a.rfind("endpoint=", 0) == 0 && b.rfind("port=", 0) == 0) {
        endpoint_ = a.substr(9);
        port_ = std::atoi(b.c_str() + 5);
        // Output after the ready line stays available: ready at index 3 sets consumed_ to 4.
        consumed_ = seen + 1;
        return {};
      }
    }
    if (eof_) break;
    // A line that arrived just as the time ran out is still parsed, since the loop ends only when
    // nothing is unseen.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && seen == lines_.size()) break;
  }
  // Stop joins the reader, which needs mu_ to store its last lines, so keeping the lock would
  // deadlock.
  lk.unlock();
  Stop();
  return "controller " + script + " did not become ready; its log is in " + logFile_;
}

void NodeController::readLoop(int fd) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(tmp, static_cast<size_t>(n));
    size_t nl;
    // One read can bring several lines or part of one: "ok 1\nno" stores "ok 1" and keeps "no" for
    // the next read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::lock_guard lk(mu_);
      lines_.push_back(buf.substr(0, nl));
      buf.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lk(mu_);
  // Lets waiters give up at once when the child is gone instead of sitting out their time-out.
  eof_ = true;
  cv_.notify_all();
}

void NodeController::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // node-opcua's shutdown is quick; do not let a stuck child hang the tests.
    int status = 0;
    bool exited = false;
    // 100 polls of 50 ms give the child about 5 s before SIGKILL.
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      usleep(50 * 1000);
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    // A second Stop, such as the destructor's, must not signal a process number the system may
    // have reused.
    pid_ = -1;
  }
  if (stdin_ >= 0) {
    close(stdin_);
    stdin_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (!pkiDir_.empty()) {
    std::error_code ec;
    fs::remove_all(pkiDir_, ec);
    pkiDir_.clear();
  }
}

bool NodeController::WaitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; consumed_ < lines_.size(); consumed_++) {
      if (lines_[consumed_].find(text) != std::string::npos) {
        consumed_++;
        return true;
      }
    }
    if (eof_ || cv_.wait_until(lk, deadline) == std::cv_status::timeout) return false;
  }
}

std::string NodeController::Command(const std::string& line, std::chrono::milliseconds timeout) {
  std::string msg = line + "\n";
  if (stdin_ < 0 || write(stdin_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
    return "error: controller not running";
  }
  std::unique_lock lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; consumed_ < lines_.size(); consumed_++) {
      const std::string& l = lines_[consumed_];
      // Other output is passed over for good. The post-increment returns the answer and moves past
      // it, so the next Command cannot take it again.
      if (l.rfind("ok ", 0) == 0 || l.rfind("error ", 0) == 0) return lines_[consumed_++];
    }
    if (eof_ || cv_.wait_until(lk, deadline) == std::cv_status::timeout) return "error: no answer";
  }
}

std::string NodeController::Node(const std::string& name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? std::string() : it->second;
}

}  // namespace opcuatest
