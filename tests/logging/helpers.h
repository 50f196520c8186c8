#pragma once
// Small fixtures shared by the logging tests.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "logging/log.h"

namespace testutil {

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/logging_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string operator/(const std::string& n) const { return (std::filesystem::path(path) / n).string(); }
  std::string path;
};

// Records the lines written to it.
class Capture : public logging::Output {
 public:
  std::string Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    return "";
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Central European time without daylight saving trouble in the examples.
struct BerlinTime {
  BerlinTime() {
    if (const char* tz = ::getenv("TZ")) old = tz, had = true;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  ~BerlinTime() {
    if (had) {
      ::setenv("TZ", old.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string old;
  bool had = false;
};

// Polls the condition until it holds or the bound passes; the bound only limits a failure.
template <class Pred>
bool WaitFor(Pred p, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testutil
