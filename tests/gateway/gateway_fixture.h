#pragma once
// Shared pieces of the gateway tests: a private directory with the configuration files, the
// settings of the process, captured log lines and a test central system on loopback that
// answers the gateway's calls.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

using testsupport::ClosedPort;
using testsupport::LogCapture;
using testsupport::WaitUntil;

// A loopback port that accepts connections (what the status probe needs of a scale).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline configs::ServiceMap RhewaService(const std::string& id, const std::string& port) {
  return json{{"identifier", id}, {"protocol", "tcp"}, {"type", "rhewa"}, {"ip_address", "127.0.0.1"}, {"port", port}};
}

inline cs::ServerOptions BasicAuthOptions(const std::string& user, const std::string& password) {
  cs::ServerOptions o;
  o.BasicAuth = std::make_pair(user, password);
  return o;
}

// The calls the gateway sent: action and payload, in order.
struct SentCall {
  std::string id;
  std::string action;
  json payload;
};
inline std::vector<SentCall> Calls(const cs::Server& s, const std::string& action = "") {
  std::vector<SentCall> out;
  for (const auto& f : s.FrameTexts()) {
    auto j = json::parse(f, nullptr, false);
    if (!j.is_array() || j.size() != 4 || j[0] != 2) continue;
    if (!action.empty() && j[2] != action) continue;
    out.push_back({j[1].get<std::string>(), j[2].get<std::string>(), j[3]});
  }
  return out;
}

// The central system's answers to the gateway's calls; tests change them while it runs.
class CentralSystem {
 public:
  explicit CentralSystem(cs::ServerOptions o = {}) : server(o) {
    // An answer {"callError": code} goes back as a call error instead of a result.
    server.SetHandler([this](int, const std::string& frame) -> std::vector<std::string> {
      auto j = json::parse(frame, nullptr, false);
      if (!j.is_array() || j.size() != 4 || j[0] != 2 || !j[1].is_string() || !j[2].is_string()) return {};
      std::function<std::optional<json>(const json&)> fn;
      {
        std::lock_guard lk(mu_);
        if (auto it = answers_.find(j[2].get<std::string>()); it != answers_.end()) fn = it->second;
      }
      auto answer = fn ? fn(j[3]) : std::optional<json>(json::object());
      if (!answer) return {};
      if (answer->contains("callError")) {
        return {cs::ErrorFrame(j[1].get<std::string>(), (*answer)["callError"].get<std::string>(), "refused by test")};
      }
      return {cs::ResultFrame(j[1].get<std::string>(), *answer)};
    });
    SetBoot("Accepted", 60);
    Answer("Heartbeat", [](const json&) -> std::optional<json> {
      return json{{"currentTime", common::FormatRFC3339Nano(common::Now())}};
    });
    server.Start();
  }
  ~CentralSystem() { server.Stop(); }

  void SetBoot(const std::string& status, int interval) {
    Answer("BootNotification", [status, interval](const json&) -> std::optional<json> {
      return json{{"currentTime", common::FormatRFC3339Nano(common::Now())}, {"interval", interval}, {"status", status}};
    });
  }
  void Answer(const std::string& action, std::function<std::optional<json>(const json&)> fn) {
    std::lock_guard lk(mu_);
    answers_[action] = std::move(fn);
  }

  // Sends a call to the gateway and returns its answer frame, or null after the time-out.
  json Call(const std::string& action, const json& payload, std::chrono::milliseconds timeout = 3s) {
    std::string id = "cs-" + std::to_string(++next_);
    if (!server.Send(cs::CallFrame(id, action, payload))) return nullptr;
    json answer;
    server.WaitFor(
        [&] {
          for (const auto& f : server.FrameTexts()) {
            auto j = json::parse(f, nullptr, false);
            if (j.is_array() && j.size() >= 3 && (j[0] == 3 || j[0] == 4) && j[1] == id) {
              answer = j;
              return true;
            }
          }
          return false;
        },
        timeout);
    return answer;
  }

  cs::Server server;

 private:
  std::mutex mu_;
  std::map<std::string, std::function<std::optional<json>(const json&)>> answers_;
  std::atomic<int> next_{0};
};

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

  // Starts the gateway against the central system (InitQelvoGateway returns after the boot).
  void StartGateway(CentralSystem& cs) {
    Publish();
    handler_ = gateway::InitQelvoGateway(cfg_.GatewayId, cs.server.URL(), settings_);
  }

  fs::path dir_;
  fs::path datePath_;
  configs::GlobalConfig cfg_;
  gateway::GatewaySettings settings_;
  std::shared_ptr<LogCapture> log_;
  std::shared_ptr<gateway::QelvoGatewayHandler> handler_;
};

}  // namespace gwtest
