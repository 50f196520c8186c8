/*
 * Tries resolved addresses in order until one connects, with all attempts sharing one deadline.
 * Each attempt starts a non-blocking connect, waits for the socket to become writable and then
 * asks it how the handshake ended. A failed attempt closes its descriptor and overwrites the
 * recorded failure, so the caller sees the last one.
 */
#include "common/dial.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace common {

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { Ready, Deadline, Cancelled, Failed };

// Until the socket is writable (the handshake ended, either way) or the deadline passes.
// With a context the wait runs in slices, so that a cancel ends it soon.
Wait writable(int fd, Clock::time_point deadline, const ContextPtr& ctx) {
  for (;;) {
    if (ctx && ctx->Done()) return Wait::Cancelled;
    const auto now = Clock::now();
    if (now >= deadline) return Wait::Deadline;
    // Rounded up: with 0.4 ms left the cast gives 0, and poll would spin without waiting until the
    // deadline; the added 1 makes it sleep.
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    const int slice = static_cast<int>(std::min<long long>(left, ctx ? 50 : INT_MAX));
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, slice);
    // A signal cut the wait short; the next round works out the remaining time afresh.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Wait::Failed;
    if (rc > 0) return Wait::Ready;
  }
}

}  // namespace

Dialed DialTCP(const addrinfo* addresses, Clock::time_point deadline, const DialOptions& options) {
  Dialed out;
  for (const addrinfo* ai = addresses; ai != nullptr; ai = ai->ai_next) {
    out.failure.address = ai;
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      out.failure.step = DialFailure::Step::Socket;
      out.failure.err = errno;
      continue;
    }
    int err = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      const Wait w = writable(fd, deadline, options.context);
      if (w == Wait::Deadline || w == Wait::Cancelled) {
        ::close(fd);
        out.failure.step = w == Wait::Deadline ? DialFailure::Step::Timeout : DialFailure::Step::Cancelled;
        out.failure.err = 0;
        if (w == Wait::Cancelled || options.stopAtTimeout) return out;
        continue;
      }
      // Kept when poll itself failed. When the socket is ready, SO_ERROR replaces it, because
      // writable means just that the handshake is over: 0 is connected, otherwise it is the
      // reason.
      err = errno;
      if (w == Wait::Ready) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      ::close(fd);
      out.failure.step = DialFailure::Step::Connect;
      out.failure.err = err;
      continue;
    }
    out.fd = fd;
    out.address = ai;
    return out;
  }
  return out;
}

}  // namespace common
