#pragma once
// Shared pieces of the gateway tests: a private directory with the configuration files, the
// settings of the process, captured log lines and a test central system on loopback that
// answers the gateway's calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "configs/config_path.h"
#include "configs/global_config.h"
#include "configs/service_config.h"
#include "cs_server/server.h"
#include "gateway/gateway.h"
#include "logging/log.h"
#include "support/central_system.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/wait.h"

namespace gwtest {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline void WriteFile(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using testsupport::BasicAuthOptions;
using testsupport::Calls;
using testsupport::CentralSystem;
using testsupport::ClosedPort;
using testsupport::Listener;
using testsupport::LogCapture;
using testsupport::SentCall;
using testsupport::WaitUntil;

inline configs::ServiceMap RhewaService(const std::string& id, const std::string& port) {
  return json{{"identifier", id}, {"protocol", "tcp"}, {"type", "rhewa"}, {"ip_address", "127.0.0.1"}, {"port", port}};
}

// A private directory, the settings and the service list of a gateway process.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    configs::ResetConfigLocation();
    configs::SetConfigPath(dir_.string());
    cfg_.GatewayId = "gw-7";
    cfg_.GatewayPassword = "s3cret-pw";
    cfg_.ClientIpAddress = "10.1.2.3";
    cfg_.GatewayModel = "QX-200";
    cfg_.FirmwareVersion = "4.5.6";
    cfg_.DisableStatusNotification = true;
    configs::SetGlobalConfigInstance(cfg_);
    configs::SetServiceConfigInstance({});

    log_ = std::make_shared<LogCapture>();
    logging::Log().SetOutputs({log_});
    logging::Log().SetLevel(logging::Level::Debug);

    // The clock of this machine is never touched: `date` is a script that records its call.
    datePath_ = dir_ / "fake-date";
    WriteFile(datePath_, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$TZ\" >> \"" + (dir_ / "date-calls").string() +
                             "\"\n",
              fs::perms::owner_all);

    settings_.connectRetry = 200ms;
    settings_.statusDelayMax = 20ms;
    settings_.firmwareInstallWait = 150ms;
    settings_.firmwareDownloadTimeout = 2s;
    settings_.firmwareTarget = (dir_ / "out.bin").string();
    settings_.dateProgram = datePath_.string();
  }

  void TearDown() override {
    if (handler_) handler_->Shutdown();
    handler_.reset();
    logging::Log().SetOutputs({logging::StderrOutput()});
    logging::Log().SetLevel(logging::Level::Info);
    configs::SetServiceConfigInstance({});
    configs::SetGlobalConfigInstance({});
    configs::ResetConfigLocation();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Publish() { configs::SetGlobalConfigInstance(cfg_); }
  // What start-up would hand the gateway for cfg_ and settings_.
  gateway::GatewaySettings Settings() const {
    auto s = settings_;
    gateway::ApplySettingsFile(s, cfg_);
    return s;
  }

  // Starts the gateway against the central system (InitQelvoGateway returns after the boot).
  void StartGateway(CentralSystem& cs) {
    Publish();
    handler_ = gateway::InitQelvoGateway(cfg_.GatewayId, cs.server.URL(), Settings());
  }

  fs::path dir_;
  fs::path datePath_;
  configs::GlobalConfig cfg_;
  gateway::GatewaySettings settings_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<gateway::QelvoGatewayHandler> handler_;
};

}  // namespace gwtest
