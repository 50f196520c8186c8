/*
 * Walks UTF-8 text one code point at a time, with Decode as the single judge of what is well
 * formed. Case mapping, trimming and repair all loop over it and advance by the length it returns,
 * which is at least 1, so they end on malformed input too. Append is the encoding counterpart.
 */
#include "common/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace common::utf8 {

namespace {

// The built-in C.UTF-8 locale carries the Unicode case tables, independent of the process's
// own locale.
locale_t unicodeLocale() {
  // Created once on first use and kept for the life of the process; it is null when the system
  // lacks this locale.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  // Only an estimate: a mapped letter may take more or fewer bytes than the original.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.valid) {
      Append(out, f(r.cp));
    } else {
      out.push_back(s[i]);
    }
    i += r.len;
  }
  return out;
}

char32_t mapWith(char32_t cp, wint_t (*fn)(wint_t, locale_t)) {
  locale_t loc = unicodeLocale();
  // Without the locale, text passes through with its case unchanged.
  if (loc == static_cast<locale_t>(nullptr)) {
    return cp;
  }
  return static_cast<char32_t>(fn(static_cast<wint_t>(cp), loc));
}

}  // namespace

// pos must be below s.size(). The bytes C3 A4 give 3 from the first and 0x24 from the second, so
// (3 << 6) | 0x24 = 0xE4, "ä".
Rune Decode(std::string_view s, std::size_t pos) {
  Rune bad{0, 1, false};
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return Rune{b0, 1, true};
  std::size_t len;
  char32_t cp;
  // Smallest code point that needs this length; anything below it is an overlong form, such as C0
  // 80 for 0.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end does not read
  // past the view.
  if (pos + len > s.size()) return bad;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return Rune{cp, len, true};
}

// Picks the shortest form and does not check cp, so callers must not pass surrogates or values
// above 0x10FFFF.
void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t cp) { return mapWith(cp, towupper_l); });
}

std::string ToLower(std::string_view s) {
  return mapRunes(s, [](char32_t cp) { return mapWith(cp, towlower_l); });
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    Rune r = Decode(s, b);
    if (!r.valid || !IsSpace(r.cp)) break;
    b += r.len;
  }
  s.remove_prefix(b);
  // Forward walk: malformed text cannot be decoded backwards safely.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    i += r.len;
    // end moves only past content: for "a b " it goes 1, stays 1 at the inner blank, becomes 3
    // after b and stays there, giving "a b".
    if (!r.valid || !IsSpace(r.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      // A three-byte sequence cut after two bytes gives two replacement characters, one per byte.
      Append(out, 0xFFFD);
    }
    i += r.len;
  }
  return out;
}

}  // namespace common::utf8
