#pragma once
// The one TCP connect of the tree: each resolved address in turn, non-blocking, bounded by a
// deadline. Resolving, the wording of a failure and the options of the connected socket stay
// with the caller (a scale, an OPC UA controller, the central system all word them their own
// way).
#include <chrono>

#include "common/context.h"

struct addrinfo;

namespace common {

struct DialFailure {
  enum class Step { NoAddress, Socket, Connect, Timeout, Cancelled };
  Step step = Step::NoAddress;
  int err = 0;                        // errno of Socket and Connect
  const addrinfo* address = nullptr;  // the address tried last
};

struct DialOptions {
  // A passed deadline ends the dial at once; otherwise the remaining addresses are tried
  // (each fails at once unless its connect does).
  bool stopAtTimeout = false;
  // Ends the wait when done; checked every 50 ms.
  ContextPtr context;
};

struct Dialed {
  int fd = -1;                        // connected, non-blocking, close-on-exec; the caller's to close
  const addrinfo* address = nullptr;  // the address connected to
  DialFailure failure;                // when fd is -1: the last failure
  bool Ok() const { return fd >= 0; }
};

Dialed DialTCP(const addrinfo* addresses, std::chrono::steady_clock::time_point deadline,
               const DialOptions& options = {});

}  // namespace common
