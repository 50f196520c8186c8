/*
 * Turns text into numbers with from_chars, which ignores the locale, and reports failure as a
 * syntax or range error quoting the input. Both parsers insist that the whole text is used up,
 * blanks included, so callers trim first.
 */
#include "scales/numbers.h"

#include <charconv>
#include <cmath>

namespace scales {

namespace {
common::Error syntaxError(std::string_view s) { return common::Errorf("parsing {:?}: invalid syntax", std::string(s)); }
common::Error rangeError(std::string_view s) { return common::Errorf("parsing {:?}: value out of range", std::string(s)); }

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

// The result is a view into the caller's text and must not outlive it; a text of blanks only gives
// an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

common::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  // from_chars takes a minus but no plus, so one plus was removed above. This test then refuses
  // what that could let through, such as "++5" and "+-5", and also a lone sign.
  if (body.empty() || body[0] == '+' || (body[0] == '-' && (body.size() == 1 || s[0] == '+')))
    return common::Fail(syntaxError(s));
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, 10);
  // Checked before the range: on overflow from_chars still moves past all the digits, so a huge
  // number followed by "x" counts as a syntax error, not a range error.
  if (p != body.data() + body.size()) return common::Fail(syntaxError(s));
  if (ec == std::errc::result_out_of_range) return common::Fail(rangeError(s));
  if (ec != std::errc()) return common::Fail(syntaxError(s));
  return v;
}

common::Result<double> ParseFloat(std::string_view s) {
  // Only what a terminal writes: optional sign, digits with an optional point, an optional
  // exponent. No blanks, no inf or nan, no hexadecimal, nothing that depends on a locale.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (intDigits + fracDigits == 0) return common::Fail(syntaxError(s));
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return common::Fail(syntaxError(s));
  }
  if (i != s.size()) return common::Fail(syntaxError(s));
  std::string_view body = s;
  if (body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Values too small for a double, such as "1e-400", end here as well as those too large.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(v)))
    return common::Fail(rangeError(s));
  if (ec != std::errc() || p != body.data() + body.size()) return common::Fail(syntaxError(s));
  return v;
}

}  // namespace scales
