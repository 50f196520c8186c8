// The compiled parts of Asio (with its TLS layer) and Beast, built once for the whole
// program instead of inline in every translation unit that speaks WebSocket.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

// Beast's own list (boost/beast/src.hpp) but for its random generator, which is below.
#define BOOST_BEAST_SOURCE
#include <boost/beast/core/detail/config.hpp>
#include <boost/beast/_experimental/test/impl/error.ipp>
#include <boost/beast/_experimental/test/impl/fail_count.ipp>
#include <boost/beast/_experimental/test/impl/stream.ipp>
#include <boost/beast/_experimental/test/detail/stream_state.ipp>
#include <boost/beast/core/detail/base64.ipp>
#include <boost/beast/core/detail/sha1.ipp>
#include <boost/beast/core/detail/impl/temporary_buffer.ipp>
#include <boost/beast/core/impl/error.ipp>
#include <boost/beast/core/impl/file_posix.ipp>
#include <boost/beast/core/impl/file_stdio.ipp>
#include <boost/beast/core/impl/file_win32.ipp>
#include <boost/beast/core/impl/flat_static_buffer.ipp>
#include <boost/beast/core/impl/saved_handler.ipp>
#include <boost/beast/core/impl/static_buffer.ipp>
#include <boost/beast/core/impl/string.ipp>
#include <boost/beast/http/detail/basic_parser.ipp>
#include <boost/beast/http/detail/rfc7230.ipp>
#include <boost/beast/http/impl/basic_parser.ipp>
#include <boost/beast/http/impl/error.ipp>
#include <boost/beast/http/impl/field.ipp>
#include <boost/beast/http/impl/fields.ipp>
#include <boost/beast/http/impl/rfc7230.ipp>
#include <boost/beast/http/impl/status.ipp>
#include <boost/beast/http/impl/verb.ipp>
#include <boost/beast/websocket/detail/hybi13.ipp>
#include <boost/beast/websocket/detail/mask.ipp>
#include <boost/beast/websocket/detail/pmd_extension.ipp>
#include <boost/beast/websocket/detail/service.ipp>
#include <boost/beast/websocket/detail/utf8_checker.ipp>
#include <boost/beast/websocket/impl/error.ipp>
#include <boost/beast/zlib/detail/deflate_stream.ipp>
#include <boost/beast/zlib/detail/inflate_stream.ipp>
#include <boost/beast/zlib/impl/error.ipp>

#include <boost/beast/websocket/detail/prng.hpp>

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

// The masking keys of every WebSocket client frame (RFC 6455 5.3, 10.3: unpredictable).
// Beast 1.81's "secure" generator is a ChaCha20 whose block counter moves only every 16th
// block, so each block of 16 keys comes 16 times over: one connection's 1 000 keys hold about
// 64 distinct ones, and a peer that saw a block knows the next 15. The keys come from
// OpenSSL's generator instead, taken 256 at a time per thread.
namespace boost::beast::websocket::detail {

std::uint32_t const* prng_seed(std::seed_seq* ss) {
  // Kept for seed_prng(), which nothing here uses any more.
  struct data {
    std::uint32_t v[8];
    explicit data(std::seed_seq* pss) {
      if (pss == nullptr) {
        std::random_device g;
        std::seed_seq s{g(), g(), g(), g(), g(), g(), g(), g()};
        s.generate(v, v + 8);
      } else {
        pss->generate(v, v + 8);
      }
    }
  };
  static data const d(ss);
  return d.v;
}

namespace {

std::uint32_t maskKey() {
  constexpr int kBatch = 256;
  thread_local std::uint32_t keys[kBatch];
  thread_local int left = 0;
  if (left == 0) {
    // Without its random source a client cannot mask as RFC 6455 asks; that never
    // happens on a working system, and going on with weak keys would hide it.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(keys), sizeof keys) != 1) std::abort();
    left = kBatch;
  }
  return keys[--left];
}

}  // namespace

generator make_prng(bool) { return &maskKey; }

}  // namespace boost::beast::websocket::detail
