/*
 * Puts loopback ports into known states with plain sockets. Each bind leaves the port at 0, so the
 * kernel picks a free one and getsockname reads it back. The listener classes hold their
 * descriptors until destruction. A failed setup does not throw: the port keeps its initial value,
 * 0 or empty.
 */
#include "support/net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace testsupport {

int ClosedPortNumber() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ClosedPort() { return std::to_string(ClosedPortNumber()); }

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen queue, so this succeeds against a Listener
  // although nothing there calls accept.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

FullListener::FullListener() {
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The backlog of 0 keeps the queue tiny, so very few clients are needed to fill it.
  if (lfd_ < 0 || ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 0) != 0 ||
      ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = std::to_string(ntohs(a.sin_port));
  // Connect until the kernel reports the queue past its limit (a fact, not a wait).
  for (int i = 0; i < 16 && !full(); ++i) {
    unsigned before = queued();
    // Non-blocking, because a connect to a full queue would otherwise hang here; the handshake
    // goes on in the kernel while the loop below watches the queue grow.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    clients_.push_back(c);
    // Bounds the wait for each client, since a dropped handshake never changes the queue length.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queued() == before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FullListener::~FullListener() {
  for (int c : clients_) ::close(c);
  if (lfd_ >= 0) ::close(lfd_);
}

// False after a failed setup or when the queue never filled, so check it before relying on a dial
// timing out.
bool FullListener::Ready() const { return !port_.empty() && full(); }

// For a listening socket the kernel reports the accept queue's length and limit in these two.
unsigned FullListener::queued() const {
  tcp_info ti{};
  socklen_t l = sizeof ti;
  ::getsockopt(lfd_, IPPROTO_TCP, TCP_INFO, &ti, &l);
  return ti.tcpi_unacked;
}

bool FullListener::full() const {
  tcp_info ti{};
  socklen_t l = sizeof ti;
  ::getsockopt(lfd_, IPPROTO_TCP, TCP_INFO, &ti, &l);
  // Strictly greater, as the kernel admits one connection beyond the limit: with limit 0, an empty
  // queue gives 0 > 0, not full, and one waiting client gives 1 > 0, full.
  return ti.tcpi_unacked > ti.tcpi_sacked;
}

}  // namespace testsupport
