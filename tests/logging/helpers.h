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
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace testutil {

using testsupport::TempDir;

// Records the lines written to it.
using Capture = testsupport::LogCapture;
using testsupport::WaitUntil;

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

inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testutil
