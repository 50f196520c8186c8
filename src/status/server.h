#pragma once
// The local status view: a small read-only HTTP server on its own thread. "/" the page,
// "/images/<name>" the gateway's own images, "/metrics", "/healthz". GET and HEAD only.
// Bounded in connections, request size and time, so that no client can hold up anything
// but its own answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/metrics.h"
#include "status/view.h"

namespace status {

inline constexpr const char* kDefaultListen = "127.0.0.1:8480";

struct ServerOptions {
  std::string listen = kDefaultListen;  // host:port, [v6]:port; port 0 picks a free one
  std::size_t maxConnections = 16;      // further ones are closed at once
  std::size_t headerLimit = 8 * 1024;   // request line and headers
  // A whole request, from its first byte to the last of the answer, and an idle keep-alive.
  std::chrono::milliseconds requestTimeout{5000};
  std::size_t maxImageBytes = 32u << 20;
  // Image bytes held for answers at once; past it an image request gets 503 and is retried
  // by the browser's next refresh.
  std::size_t maxImageBytesInFlight = 48u << 20;
  // Waits after a failed accept (out of file descriptors, say), doubling up to the most.
  std::chrono::milliseconds acceptBackoffMin{10}, acceptBackoffMax{1000};
  std::chrono::seconds pageRefresh{5};
  ViewOptions view;
};

// Parses -status-listen: "off" (nullopt without error), host:port or [v6]:port, then any
// host names the view may be reached by, after commas ("0.0.0.0:8480,gw-7.local"). A
// request is answered only when its Host names the listen address, localhost, or one of
// these names (with the port): a page of another site whose name was rebound to this
// address gets 421.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> names;
};
common::Result<std::optional<ListenAddress>> ParseListen(const std::string& text);

class Server {
 public:
  // Binds and starts the thread; an error when the address cannot be bound.
  static common::Result<std::unique_ptr<Server>> Start(ServerOptions opts,
                                                       common::metrics::Registry& registry = common::metrics::Process());
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t Port() const;
  void SetLinkProbe(std::function<bool()> probe);
  // Closes the listener and every connection, joins the thread.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace status
