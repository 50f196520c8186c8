// ws:// connections: the session of connection_impl.h on a bare TCP socket. Also the texts
// both kinds share that need Beast.
#include "ws/connection_impl.h"

namespace ws::detail {

std::string statusText(unsigned code, beast::string_view reason) {
  std::string r(reason.data(), reason.size());
  if (r.empty()) {
    auto o = beast::http::obsolete_reason(static_cast<beast::http::status>(code));
    r.assign(o.data(), o.size());
  }
  return fmt::format("{} {}", code, r);
}

Result<std::shared_ptr<Conn>> DialPlain(const DialRequest& req) {
  using Stream = websocket::stream<TcpSocket, false>;
  auto ioc = std::make_shared<net::io_context>(1);
  auto ws = std::make_unique<Stream>(*ioc);
  DialGuard guard(ioc, req.loop, req.dialer.HandshakeTimeout, [] {});
  if (guard.cancelled) return Fail("dial cancelled: client stopped");
  if (auto r = connectTCP(req, *ioc, beast::get_lowest_layer(*ws), guard); !r) return Fail(r.error());
  return finishDial<TcpSocket>(req, ioc, std::move(ws), guard, nullptr, std::nullopt);
}

}  // namespace ws::detail
