#pragma once
// Helpers shared by the driver tests: simulators on loopback, captured log lines, a closed port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "scale_sim.h"
#include "scales/service.h"

namespace testutil {

using namespace std::chrono_literals;

// A loopback port nobody listens on.
inline std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return std::to_string(ntohs(a.sin_port));
}

// A loopback listener that never accepts and whose accept queue is full: the kernel drops
// every further handshake, so a dial to it can only end by its time-out.
class FullListener {
 public:
  FullListener() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 0) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = std::to_string(ntohs(a.sin_port));
    // Connect until the kernel reports the queue past its limit (a fact, not a wait).
    for (int i = 0; i < 16 && !full(); ++i) {
      size_t before = queued();
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      clients_.push_back(c);
      auto end = std::chrono::steady_clock::now() + 10s;
      while (queued() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    }
  }
  ~FullListener() {
    for (int c : clients_) ::close(c);
    if (lfd_ >= 0) ::close(lfd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  bool Ready() const { return !port_.empty() && full(); }
  const std::string& Port() const { return port_; }

 private:
  // For a listening socket the kernel reports the accept queue's length and limit here.
  tcp_info info() const {
    tcp_info ti{};
    socklen_t l = sizeof ti;
    ::getsockopt(lfd_, IPPROTO_TCP, TCP_INFO, &ti, &l);
    return ti;
  }
  size_t queued() const { return info().tcpi_unacked; }
  bool full() const {
    auto ti = info();
    return ti.tcpi_unacked > ti.tcpi_sacked;
  }
  int lfd_ = -1;
  std::string port_;
  std::vector<int> clients_;
};

inline std::unique_ptr<scalesim::Simulator> StartSim(const scalesim::Options& o) {
  std::string err;
  auto sim = scalesim::Simulator::Start(o, &err);
  EXPECT_NE(sim, nullptr) << err;
  return sim;
}

// Every log line written while it lives.
class LogCapture : public logging::Output {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    logging::Log().SetOutputs({c});
    return c;
  }
  ~LogCapture() override = default;
  static void Uninstall() { logging::Log().SetOutputs({logging::StderrOutput()}); }

  std::string Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    text_.append(line);
    return "";
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Short time-outs so failing paths end in milliseconds.
inline scales::Timeouts FastTimeouts() {
  scales::Timeouts t;
  t.connect = 2s;
  t.read = 2s;
  t.probe = 500ms;
  t.flush = 100ms;
  t.stableWithin = 5s;
  return t;
}

template <class Pred>
bool WaitUntil(Pred p, std::chrono::milliseconds limit = 2000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace testutil
