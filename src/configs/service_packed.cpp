// The packed text form in which the whole service list travels: JSON, gzip, base64.
#include <zlib.h>
#include "common/ascii.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "configs/service_config.h"

namespace configs {

namespace {

using nlohmann::json;

// A service list is a few kilobytes; refuse to inflate a hostile text without end.
constexpr size_t kMaxUnpacked = 8u << 20;

// A character's position here is its 6-bit value. The encoder indexes the table and the decoder
// searches it, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four 6-bit characters. A lone byte 0x41
// becomes v = 0x410000, whose top two groups are both 16, giving "QQ==".
std::string base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i instead of subtracting from the size keeps the unsigned arithmetic from wrapping
  // when the input has fewer than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may remain. Their missing low bits are zero, and '=' fills the group up to
  // four characters.
  if (size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard alphabet with padding; line breaks are ignored.
common::Result<std::string> base64Decode(const std::string& in) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // The length is checked after the line breaks are gone, so the positions in the error messages
  // count characters of the cleaned text. Empty input passes and decodes to an empty string.
  if (clean.size() % 4 != 0) return common::Fail(common::Errorf("illegal base64 data at input byte {}", clean.size()));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    unsigned v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      unsigned d;
      if (c == '=') {
        // padding only in the last group, only in its last two places, and nothing after it
        if (i + 4 != clean.size() || j < 2 || (j == 2 && clean[i + 3] != '='))
          return common::Fail(common::Errorf("illegal base64 data at input byte {}", i + j));
        ++pad;
        d = 0;
      } else {
        const char* p = std::strchr(kAlphabet, c);
        // strchr also finds the terminating NUL of the table, so a NUL byte in the input has to be
        // refused separately.
        if (c == '\0' || p == nullptr || pad > 0)
          return common::Fail(common::Errorf("illegal base64 data at input byte {}", i + j));
        d = static_cast<unsigned>(p - kAlphabet);
      }
      v = (v << 6) | d;
    }
    // Each '=' drops one output byte: "QQ==" has pad 2 and v = 0x410000, so only 0x41 is written.
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// Compression failures end the process here, which lets gzipCompress return a plain string.
// Decompression handles foreign input and returns errors instead.
[[noreturn]] void gzipFatal(const char* stage, int code) {
  std::fprintf(stderr, "%s: zlib error %d\n", stage, code);
  std::exit(1);
}

std::string gzipCompress(const std::string& in) {
  z_stream zs{};
  // 15 asks for the largest window, and adding 16 makes zlib write a gzip header and trailer
  // rather than its own. gzipDecompress uses the same sum.
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) gzipFatal("Error writing gzip", rc);
  std::string out;
  // deflateBound needs the initialised stream. It makes the buffer large enough for a single
  // Z_FINISH call, so any result but Z_STREAM_END counts as fatal.
  out.resize(deflateBound(&zs, in.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    deflateEnd(&zs);
    gzipFatal("Error closing gzip", rc);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Inflates through a fixed buffer until the input is used up exactly at the end of a member. Each
// exit from the loop must release the stream with inflateEnd.
common::Result<std::string> gzipDecompress(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return common::Fail("gzip: cannot initialise the decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    // The check follows each chunk, so out exceeds the limit by at most one buffer. The total runs
    // across concatenated members, since out is not cleared between them.
    if (out.size() > kMaxUnpacked) {
      inflateEnd(&zs);
      return common::Fail(common::Errorf("gzip: unpacked data larger than {} bytes", kMaxUnpacked));
    }
    if (rc == Z_STREAM_END) {
      // concatenated members are one stream
      if (zs.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so decoding goes on with the next header. Trailing
      // bytes that are not a gzip member therefore fail the whole text.
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) {
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data");
      inflateEnd(&zs);
      // Input that does not start with the gzip magic bytes 1f 8b gets one fixed message, whatever
      // zlib reported. Empty input ends up here too.
      if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b)
        return common::Fail("gzip: invalid header");
      return common::Fail(common::Errorf("gzip: {}", msg));
    }
    // Input is used up and the buffer still has room, so no more output is pending and the member
    // was cut short. With a full buffer the loop must run again first.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return common::Fail("gzip: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  return out;
}


}  // namespace

std::string CompressServiceConfig(const ServiceConfig& config) {
  json list = json::array();
  for (const auto& s : config.Services) list.push_back(s);
  json doc{{"Services", std::move(list)}};
  // replace invalid UTF-8 instead of throwing: the list came from our own files
  std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  return base64Encode(gzipCompress(text));
}

// Undoes CompressServiceConfig step by step and stops at the first failure. A missing or null list
// is valid and gives an empty configuration.
common::Result<ServiceConfig> UnCompressServiceConfig(const std::string& text) {
  auto raw = base64Decode(text);
  if (!raw) {
    std::fprintf(stderr, "Error decoding base64: %s\n", raw.error().Text().c_str());
    return common::Fail(raw.error());
  }
  auto plain = gzipDecompress(*raw);
  if (!plain) return common::Fail(plain.error());
  // The false argument turns off exceptions, so a syntax error shows only as a discarded value and
  // must be tested before any other use.
  json doc = json::parse(*plain, nullptr, false);
  if (doc.is_discarded()) return common::Fail("json: invalid service list");
  if (!doc.is_object()) return common::Fail("json: service list is not an object");
  const json* list = nullptr;
  if (auto it = doc.find("Services"); it != doc.end()) {
    list = &*it;
  } else {
    // Only without an exact match are other spellings tried. Keys are iterated in sorted order, so
    // "SERVICES" is taken before "services".
    for (const auto& [k, v] : doc.items()) {
      if (common::EqualFold(k, "Services")) {
        list = &v;
        break;
      }
    }
  }
  ServiceConfig cfg;
  if (list == nullptr || list->is_null()) return cfg;
  if (!list->is_array()) return common::Fail("json: Services is not a list");
  for (const auto& s : *list) {
    // A null entry becomes an empty object instead of being dropped, so later services keep their
    // positions.
    if (s.is_null()) {
      cfg.Services.push_back(json::object());
    } else if (!s.is_object()) {
      return common::Fail("json: a service of Services is not an object");
    } else {
      cfg.Services.push_back(s);
    }
  }
  return cfg;
}

}  // namespace configs
