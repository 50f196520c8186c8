/*
 * Builds the whole stack under a gateway for one test and takes it down again. Link starts the
 * simulated central system and joins transport, dispatcher and client, but leaves connecting to
 * the test, which calls Start with url() after setting handlers or other timings. The server's
 * recorded frames are read through framesJson, and heartbeatAnswer provides fixed replies for it.
 */
#pragma once
// A gateway endpoint wired to a test central system on 127.0.0.1, with timings in
// milliseconds.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cs_server/server.h"
#include "messages/profiles.h"
#include "messages/qelvo_gateway.h"
#include "rpc/client.h"
#include "support/wait.h"

namespace linktest {

using namespace std::chrono_literals;
using json = nlohmann::json;

inline ws::ClientTimeoutConfig fastTransport() {
  ws::ClientTimeoutConfig c;
  c.WriteWait = 500ms;
  c.HandshakeTimeout = 10s;  // generous: loaded machines stall
  c.PongWait = 5s;
  c.PingPeriod = 1s;
  c.RetryBackOffWaitMinimum = 50ms;
  // Without a random part the wait before a reconnect stays predictable.
  c.RetryBackOffRandomRange = 0;
  c.RetryBackOffRandomUnit = 1ms;
  return c;
}

// Frames of the newest session that the server received, parsed.
inline std::vector<json> framesJson(const cs::Server& srv) {
  std::vector<json> out;
  // Text that is no JSON becomes a discarded value instead of an exception, so positions still
  // match the server's list.
  for (const auto& t : srv.FrameTexts()) out.push_back(json::parse(t, nullptr, false));
  return out;
}

struct Link {
  std::shared_ptr<cs::Server> server;
  std::shared_ptr<ws::Client> transport;
  std::shared_ptr<paktoj::ClientDispatcher> dispatcher;
  std::shared_ptr<paktoj::Client> client;
  std::shared_ptr<pakto10::QelvoGateway> gateway;

  explicit Link(std::chrono::milliseconds callTimeout = 2s, cs::ServerOptions opts = {}) {
    server = std::make_shared<cs::Server>(opts);
    server->Start();
    transport = ws::NewClient();
    transport->SetTimeoutConfig(fastTransport());
    auto state = std::make_shared<paktoj::ClientState>();
    dispatcher = std::make_shared<paktoj::ClientDispatcher>(std::make_shared<paktoj::RequestQueue>(0), state);
    dispatcher->SetTimeout(callTimeout);
    client = paktoj::NewClient("GW-1", transport, dispatcher, nullptr, pakto10::Profiles());
    gateway = pakto10::NewQelvoGateway("GW-1", client, transport);
  }
  ~Link() {
    // The gateway goes first. With the server gone first, the transport would see a lost link and
    // try to reconnect.
    gateway->Stop();
    server->Stop();
  }
  // Without the endpoint's id, which is added when the gateway connects.
  std::string url() const { return server->URL() + "/central"; }
};

// Answers Heartbeat calls with a fixed time and records nothing else.
inline std::optional<json> heartbeatAnswer(const std::string& action, const json&) {
  if (action == "Heartbeat") return json{{"currentTime", "2026-03-05T07:04:09Z"}};
  if (action == "BootNotification")
    return json{{"currentTime", "2026-03-05T07:04:09Z"}, {"interval", 60}, {"status", "Accepted"}};
  if (action == "StatusNotification") return json::object();
  return std::nullopt;
}

}  // namespace linktest
