/*
 * Turns decimal text into integers or doubles, accepting a value only when the whole text was
 * used. Both integer parsers share scanInt and differ in wording and in which fault they report
 * first. ParseFloat checks the form by hand, then leaves the conversion to from_chars. Failures
 * carry a NumberError, so a caller can tell bad syntax from a value out of range without reading
 * the message.
 */
#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <string>

namespace common {

namespace {

Error numberError(std::string_view s, NumberError::Kind k) {
  const char* what = k == NumberError::Range ? "value out of range" : "invalid syntax";
  return Error::WithDetail(fmt::format("parsing {:?}: {}", std::string(s), what), NumberError(k));
}

// Both flags can be set at once: in "99999999999999999999x" the digits overflow and the x is left
// over. ParseInt calls that a syntax error, ParseSettingInt a range error.
struct Scanned {
  std::int64_t value = 0;
  bool syntax = false;    // not sign and digits only
  bool overflow = false;  // the leading digits do not fit
};

Scanned scanInt(std::string_view s) {
  Scanned r;
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    // from_chars takes a minus itself, but not one after a plus
    if (!body.empty() && body[0] == '-') {
      r.syntax = true;
      return r;
    }
  }
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), r.value, 10);
  r.overflow = ec == std::errc::result_out_of_range;
  // Empty text fails through ec; "12x" converts to 12 but leaves p at the x, so the end check
  // catches it.
  r.syntax = (ec != std::errc() && !r.overflow) || p != body.data() + body.size();
  return r;
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view s) {
  auto r = scanInt(s);
  if (r.syntax) return Fail(numberError(s, NumberError::Syntax));
  if (r.overflow) return Fail(numberError(s, NumberError::Range));
  return r.value;
}

Result<std::int64_t> ParseSettingInt(std::string_view s) {
  auto r = scanInt(s);
  if (r.overflow) {
    return Fail(Error::WithDetail(fmt::format("\"{}\" is out of range", s), NumberError(NumberError::Range)));
  }
  if (r.syntax) {
    return Fail(Error::WithDetail(fmt::format("\"{}\" is not a decimal integer", s), NumberError(NumberError::Syntax)));
  }
  return r.value;
}

Result<double> ParseFloat(std::string_view s) {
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
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-" fail.
  if (intDigits + fracDigits == 0) return Fail(numberError(s, NumberError::Syntax));
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return Fail(numberError(s, NumberError::Syntax));
  }
  if (i != s.size()) return Fail(numberError(s, NumberError::Syntax));
  std::string_view body = s;
  // from_chars rejects a leading plus. The digit check above ensures the text is not empty here.
  if (body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Text of valid form can still be too large for a double, as "1e999" is.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(v)))
    return Fail(numberError(s, NumberError::Range));
  if (ec != std::errc() || p != body.data() + body.size()) return Fail(numberError(s, NumberError::Syntax));
  return v;
}

}  // namespace common
