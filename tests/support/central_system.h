#pragma once
// The central system of the gateway tests, on a loopback test server: answers the gateway's
// calls (a function per action may replace the default answer; no value means no answer,
// {"callError": code} a call error), sends calls of its own and lists what the gateway sent.
// Header only: the programs that use it link the test server.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "cs_server/server.h"
#include "support/text.h"

namespace testsupport {

// A call the gateway sent.
struct SentCall {
  int session = 0;
  std::string id;
  std::string action;
  nlohmann::json payload;
  std::chrono::steady_clock::time_point at;  // when the server read it
};

// The calls in the server's frames, in order; only those of one action when it is given.
inline std::vector<SentCall> Calls(const cs::Server& s, const std::string& action = "") {
  std::vector<SentCall> out;
  for (const auto& f : s.Frames()) {
    auto j = nlohmann::json::parse(f.Text, nullptr, false);
    if (!j.is_array() || j.size() != 4 || j[0] != 2 || !j[1].is_string() || !j[2].is_string()) continue;
    if (!action.empty() && j[2] != action) continue;
    out.push_back({f.Session, j[1].get<std::string>(), j[2].get<std::string>(), j[3], f.At});
  }
  return out;
}

inline cs::ServerOptions BasicAuthOptions(const std::string& user, const std::string& password) {
  cs::ServerOptions o;
  o.BasicAuth = std::make_pair(user, password);
  return o;
}

class CentralSystem {
 public:
  using json = nlohmann::json;
  using AnswerFn = std::function<std::optional<json>(const json&)>;

  // Boots are accepted with the given heartbeat interval; heartbeats answered with the time.
  explicit CentralSystem(cs::ServerOptions o = {}, int bootInterval = 60) : server(std::move(o)) {
    server.SetHandler([this](int, const std::string& frame) -> std::vector<std::string> {
      auto j = json::parse(frame, nullptr, false);
      if (!j.is_array() || j.size() != 4 || j[0] != 2 || !j[1].is_string() || !j[2].is_string()) return {};
      AnswerFn fn;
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
    SetBoot("Accepted", bootInterval);
    // Sub-second: the gateway takes this as its last heartbeat, and a time cut to whole
    // seconds looks up to a second old to a watchdog of a shortened period.
    Answer("Heartbeat", [](const json&) -> std::optional<json> {
      return json{{"currentTime", common::FormatRFC3339Nano(common::Now())}};
    });
    server.Start();
  }
  ~CentralSystem() { server.Stop(); }
  CentralSystem(const CentralSystem&) = delete;
  CentralSystem& operator=(const CentralSystem&) = delete;

  void SetBoot(const std::string& status, int interval) {
    Answer("BootNotification", [status, interval](const json&) -> std::optional<json> {
      return json{{"currentTime", common::FormatRFC3339Nano(common::Now())}, {"interval", interval}, {"status", status}};
    });
  }
  void Answer(const std::string& action, AnswerFn fn) {
    std::lock_guard lk(mu_);
    answers_[action] = std::move(fn);
  }

  std::vector<SentCall> Calls(const std::string& action = "") const { return testsupport::Calls(server, action); }
  // "service=status" of every status notification so far.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    for (const auto& c : Calls("StatusNotification")) {
      out.push_back(c.payload.value("serviceId", "") + "=" + c.payload.value("status", ""));
    }
    return out;
  }
  bool WaitCalls(const std::string& action, size_t n, std::chrono::milliseconds bound) const {
    return server.WaitFor([&] { return Calls(action).size() >= n; }, bound);
  }

  // Sends a call to the gateway and returns its answer frame, or null after the bound.
  json Call(const std::string& action, const json& payload, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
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
        bound);
    return answer;
  }

  cs::Server server;

 private:
  std::mutex mu_;
  std::map<std::string, AnswerFn> answers_;
  std::atomic<int> next_{0};
};

}  // namespace testsupport
