#pragma once
// Runs the real gateway binary for end-to-end tests: a temporary working directory, files
// written into it, a controlled environment, standard output and error captured into files
// that can be read while the process runs, waits with time-outs, signals, and a process
// that is always killed when the harness goes away.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

struct ExitStatus {
  bool exited = false;    // ended by exit(); code is valid
  int code = -1;
  bool signaled = false;  // ended by a signal; signal is valid
  int signal = 0;
};

class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // $QELVO_BUILD_DIR/bin/qelvo-scale-reader
  static std::string BinaryPath();

  // The working directory (empty at first) and paths inside it.
  const std::string& Dir() const { return dir_; }
  std::string Path(const std::string& rel) const;
  void WriteFile(const std::string& rel, const std::string& content, unsigned mode = 0644);
  std::string ReadFile(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

  // The environment of the next start: PATH, HOME (the working directory), TZ and the
  // sanitizer options of the test process, a missing preferred log directory, plus what is set
  // here. Nothing else leaks in.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void UnsetEnv(const std::string& name) { env_.erase(name); }

  // Starts the binary (or another program) in the working directory. Output of earlier runs
  // is kept in files of their own; Stdout/Stderr show the current run.
  void Start(const std::vector<std::string>& args = {});
  void StartProgram(const std::string& program, const std::vector<std::string>& args);
  bool Running();
  pid_t Pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // Both streams, standard output first.
  std::string Output() const { return Stdout() + Stderr(); }

  // Waits until the text appears in the stream (or in either when stream is empty).
  enum class Stream { Any, Out, Err };
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, Stream s = Stream::Any);
  // Waits until the file in the working directory contains the text.
  bool WaitForFile(const std::string& rel, const std::string& text, std::chrono::milliseconds timeout);

  void Signal(int sig);
  // The exit status, or nothing when the process is still running after the time-out.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  // Runs to completion: start, wait for the end (killed after the time-out).
  ExitStatus Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGKILL and reap, if running.
  void Kill();
  // Teardown: if running, the signal, then SIGKILL when it has not ended within the bound.
  void Stop(int sig, std::chrono::milliseconds bound = std::chrono::seconds(5));

  // A short description for assertion messages: exit status and both streams.
  std::string Describe() const;

 private:
  std::string root_;  // holds the working directory and the captured output
  std::string dir_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  int run_ = 0;
  std::optional<ExitStatus> last_;
  std::string outPath_, errPath_;
};

std::string DescribeExit(const std::optional<ExitStatus>& s);

// The central system's answers when a test is about something else: boot accepted with a
// long interval (no heartbeat or watchdog in the way of a slow capture), heartbeats with
// the time, an empty confirmation for everything else.
std::optional<nlohmann::json> AcceptingCentralSystem(const std::string& action, const nlohmann::json& payload);

// Starts the scale simulator program in h on a port of its choice, with the further arguments;
// its port once it listens (a test failure and empty when it does not).
std::string StartScaleSim(Harness& h, const std::vector<std::string>& args);

}  // namespace e2e
