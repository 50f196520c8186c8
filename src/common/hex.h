#pragma once
// Lower-case hexadecimal text of bytes and of their digests.
#include <string>
#include <string_view>

namespace common {

// Two lower-case hex digits per byte.
std::string HexText(std::string_view bytes);
// 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);
// 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);

}  // namespace common
