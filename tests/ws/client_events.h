#pragma once
// What the transport tells its owner, recorded for the transport's tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ws/client.h"

namespace wstest {

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  std::vector<std::optional<ws::Error>> disconnects;
  int reconnects = 0;
  std::vector<std::string> errors;
  // Taken in the handlers: the disconnect is reported before the back-off starts, the
  // reconnection after it ends.
  std::chrono::steady_clock::time_point disconnectedAt, reconnectedAt;

  void attach(ws::Client& c) {
    c.SetMessageHandler([this](const std::string& m) -> ws::Status {
      std::lock_guard lk(mu);
      messages.push_back(m);
      cv.notify_all();
      return {};
    });
    c.SetDisconnectedHandler([this](const std::optional<ws::Error>& e) {
      std::lock_guard lk(mu);
      disconnects.push_back(e);
      disconnectedAt = std::chrono::steady_clock::now();
      cv.notify_all();
    });
    c.SetReconnectedHandler([this] {
      std::lock_guard lk(mu);
      reconnects++;
      reconnectedAt = std::chrono::steady_clock::now();
      cv.notify_all();
    });
  }
  template <class P>
  bool wait(P pred, std::chrono::milliseconds d = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, pred);
  }
};

}  // namespace wstest
