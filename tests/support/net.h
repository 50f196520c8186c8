#pragma once
// Loopback ports for error paths: one nobody listens on, one that never completes a handshake.
#include <string>
#include <vector>

namespace testsupport {

// A loopback port nobody listens on (bound once by the kernel's choice, then freed).
std::string ClosedPort();
int ClosedPortNumber();

// Whether a loopback connection to the port completes.
bool CanConnect(int port);

// A loopback port that accepts connections, as a scale terminal's does (what a status probe
// needs of a scale); it never reads.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback listener that never accepts and whose accept queue is full: the kernel drops
// every further handshake, so a dial to it can only end by its time-out.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  bool Ready() const;
  const std::string& Port() const { return port_; }

 private:
  unsigned queued() const;
  bool full() const;
  int lfd_ = -1;
  std::string port_;
  std::vector<int> clients_;
};

}  // namespace testsupport
