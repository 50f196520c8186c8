/*
 * Turns bytes into lower-case hex, two digits each, and does the same for SHA-256 and MD5 digests
 * computed in one call.
 */
#include "common/hex.h"

#include <openssl/evp.h>

namespace common {

namespace {

std::string digestHex(std::string_view data, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return HexText(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string HexText(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up give an index of 0 to 15: 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return digestHex(data, EVP_sha256()); }

std::string Md5Hex(std::string_view data) { return digestHex(data, EVP_md5()); }

}  // namespace common
