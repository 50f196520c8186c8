/*
 * Supplies whole-file read and write helpers and a base fixture that gives each test a fresh
 * temporary tree. SetUp moves the process into that tree and clears the global config location and
 * service list; TearDown moves back out before deleting it. All of this is process-wide state, so
 * tests using the fixture cannot run side by side in one process.
 */
#pragma once
// A private configuration directory and working directory per test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "configs/config_path.h"
#include "configs/service_config.h"

namespace testutil {

namespace fs = std::filesystem;

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ServiceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    conf_ = root_ / "conf";
    cwd_ = root_ / "cwd";
    fs::create_directories(conf_);
    fs::create_directories(cwd_);
    oldCwd_ = fs::current_path();
    fs::current_path(cwd_);
    configs::ResetConfigLocation();
    configs::SetServiceConfigInstance({});
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    configs::ResetConfigLocation();
    configs::SetServiceConfigInstance({});
    // With an error code, a failed delete does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_, conf_, cwd_, oldCwd_;
};

}  // namespace testutil
