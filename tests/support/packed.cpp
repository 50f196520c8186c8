/*
 * Compresses text in a single deflate call and encodes bytes as padded Base64 by hand.
 */
#include "support/packed.h"

#include <zlib.h>

namespace testsupport {

std::string GzipOf(const std::string& s) {
  // The spare 64 bytes leave room for the gzip header and trailer, so one Z_FINISH call can
  // complete.
  std::string out(compressBound(s.size()) + 64, '\0');
  z_stream zs{};
  // 31 is 15 for the largest window plus 16 for a gzip wrapper instead of zlib's.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Base64Of(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts stop bytes from 0x80 up from sign-extending into the other bits.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], a[v & 63]};
  }
  if (in.size() - i == 1) {
    // One byte left: "M" (0x4D) gives indexes 19 and 16, so "TQ==".
    unsigned v = (unsigned char)in[i] << 16;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], '=', '='};
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {a[v >> 18 & 63], a[v >> 12 & 63], a[v >> 6 & 63], '='};
  }
  return out;
}

}  // namespace testsupport
