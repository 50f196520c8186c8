#pragma once
// ASCII text: case and white space, independent of any locale. Unicode text is utf8::.
#include <string>
#include <string_view>

namespace common {

// Space, \t, \n, \v, \f, \r: the one notion of white space of ASCII text.
constexpr bool IsSpaceASCII(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ToLowerASCII(c);
  return out;
}
inline std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ToUpperASCII(c);
  return out;
}

// Equal under ASCII case folding, as configuration keys and header names are compared.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r). Unicode
// white space is utf8::TrimSpace.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

// Empty or white space only.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace common
