#pragma once
// UTF-8 walking and Unicode simple case mapping on code points (camera positions, plates).
#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

// One step through a text: the code point at a position and how many bytes it takes. A byte
// that does not start a well-formed sequence (overlong, surrogate, truncated, above U+10FFFF)
// is a step of one byte with valid false.
struct Rune {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};
Rune Decode(std::string_view s, std::size_t pos);

void Append(std::string& out, char32_t cp);

// Case mapping per code point (ä -> Ä; ß has no single upper-case letter and stays).
// Malformed bytes are copied unchanged.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// White space as Unicode defines it, the no-break spaces included.
bool IsSpace(char32_t cp);
// Unicode white space trimmed at both ends; a malformed byte counts as content.
std::string_view TrimSpace(std::string_view s);
// Every malformed byte replaced by U+FFFD, so the text can go wherever UTF-8 is required.
std::string ToValid(std::string_view s);

}  // namespace common::utf8
