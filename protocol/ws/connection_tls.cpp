// wss:// connections and the TLS settings.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>

#include "ws/connection_impl.h"

namespace ws {

namespace ssl = boost::asio::ssl;

namespace {

std::string sslError(const boost::system::error_code& ec) {
  std::string msg = ec.message();
  return msg;
}

// Adds every certificate of a PEM text to the store; returns how many were added.
int addPEMCerts(X509_STORE* store, const std::string& pem) {
  // The BIO reads pem in place without copying it, so pem must stay unchanged until BIO_free
  // below.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  // Each call skips to the next certificate block and passes over other blocks, such as keys. The
  // loop ends at the end of the text or at the first certificate that does not parse.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // Without a store the certificates are only parsed and counted. The store takes its own
    // reference, so the free below is due in both cases.
    if (store == nullptr || X509_STORE_add_cert(store, cert) == 1) n++;
    X509_free(cert);
  }
  // The read that ends the loop leaves an error in this thread's OpenSSL queue, where a later TLS
  // call could take it for its own.
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

Result<std::shared_ptr<ssl::context>> makeContext(const TLSConfig& cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (cfg.UseSystemRoots) {
    ctx->set_default_verify_paths(ec);
    if (ec) return Fail("load system root certificates: " + sslError(ec));
  }
  for (const auto& pem : cfg.RootCAsPEM) addPEMCerts(SSL_CTX_get_cert_store(ctx->native_handle()), pem);
  // One of the two without the other also comes in here and fails on loading the empty text, so
  // half a pair is reported.
  if (!cfg.ClientCertPEM.empty() || !cfg.ClientKeyPEM.empty()) {
    ctx->use_certificate_chain(boost::asio::buffer(cfg.ClientCertPEM), ec);
    if (ec) return Fail("load client certificate: " + sslError(ec));
    ctx->use_private_key(boost::asio::buffer(cfg.ClientKeyPEM), ssl::context::pem, ec);
    if (ec) return Fail("load client key: " + sslError(ec));
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      ERR_clear_error();
      return Fail("client certificate and key do not match");
    }
  }
  ctx->set_verify_mode(cfg.InsecureSkipVerify ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

}  // namespace

int CountPEMCertificates(const std::string& pem) { return addPEMCerts(nullptr, pem); }

// Builds the same context DialTLS would and drops it: bad settings show up without a connection.
Status CheckTLSConfig(const TLSConfig& cfg) {
  auto ctx = makeContext(cfg);
  if (!ctx) return Fail(ctx.error());
  return {};
}

namespace detail {

// The end of a closing handshake on TLS: the TCP end of connection_impl.h, without waiting
// for the peer's close_notify (the WebSocket close handshake has already been done; a peer
// that never sends one must not hold the connection).
template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<TcpSocket>& s, Handler&& handler) {
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

Result<std::shared_ptr<Conn>> DialTLS(const DialRequest& req) {
  using Next = ssl::stream<TcpSocket>;
  using Stream = websocket::stream<Next, false>;
  TLSConfig cfg = req.dialer.TLS.value_or(TLSConfig{});
  auto ctx = makeContext(cfg);
  if (!ctx) return Fail(ctx.error());
  // Declared before ws and guard, so on an early return both are destroyed before the io_context
  // they use.
  auto ioc = std::make_shared<net::io_context>(1);
  auto ws = std::make_unique<Stream>(*ioc, **ctx);
  DialGuard guard(ioc, req.loop, req.dialer.HandshakeTimeout, [] {});
  if (guard.cancelled) return Fail("dial cancelled: client stopped");
  auto& lowest = beast::get_lowest_layer(*ws);
  if (auto r = connectTCP(req, *ioc, lowest, guard); !r) return Fail(r.error());

  const std::string name = cfg.ServerName.empty() ? req.url.Host : cfg.ServerName;
  auto& tlsStream = ws->next_layer();
  // An error here means that name is not an IP literal. Server name indication carries host names
  // only, so for an address it is left out.
  boost::system::error_code ipErr;
  net::ip::make_address(name, ipErr);
  if (ipErr && !SSL_set_tlsext_host_name(tlsStream.native_handle(), name.c_str())) {
    ERR_clear_error();
    return Fail("tls: cannot set server name " + name);
  }
  if (!cfg.InsecureSkipVerify) tlsStream.set_verify_callback(ssl::host_name_verification(name));
  bool done = false;
  error_code hec;
  // The handler writes to hec and done in this stack frame, so the function must not return while
  // the handshake is pending.
  tlsStream.async_handshake(ssl::stream_base::client, [&](error_code ec) {
    hec = ec;
    done = true;
  });
  runUntil(*ioc, done);
  // Looked at before hec, so that a stopped or timed-out dial is reported as such and not as a
  // handshake error.
  if (guard.cancelled) return Fail("dial cancelled: client stopped");
  if (guard.timedOut) return Fail(fmt::format("dial {}: tls handshake timed out", req.url.Text));
  if (hec) return Fail(fmt::format("tls handshake with {}: {}", HostHeader(req.url), sslError(hec)));

  TLSConnectionState st;
  SSL* s = tlsStream.native_handle();
  st.Version = SSL_get_version(s);
  if (const char* c = SSL_get_cipher_name(s)) st.Cipher = c;
  // The get1 call hands over a reference of its own, hence the free; it is null when there is no
  // peer certificate.
  if (X509* peer = SSL_get1_peer_certificate(s)) {
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(peer), buf, sizeof buf);
    st.PeerSubject = buf;
    X509_free(peer);
  }
  return finishDial<Next>(req, ioc, std::move(ws), guard, *ctx, st);
}

}  // namespace detail
}  // namespace ws
