#include "scales/numbers.h"

#include <charconv>
#include <cmath>

namespace scales {

namespace {
common::Error syntaxError(std::string_view s) { return common::Errorf("parsing {:?}: invalid syntax", std::string(s)); }
common::Error rangeError(std::string_view s) { return common::Errorf("parsing {:?}: value out of range", std::string(s)); }

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

common::Result<std::int64_t> ParseInt(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+' || (body[0] == '-' && (body.size() == 1 || s[0] == '+')))
    return common::Fail(syntaxError(s));
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, 10);
  if (p != body.data() + body.size()) return common::Fail(syntaxError(s));
  if (ec == std::errc::result_out_of_range) return common::Fail(rangeError(s));
  if (ec != std::errc()) return common::Fail(syntaxError(s));
  return v;
}

common::Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+' ||
      (body[0] == '-' && (s[0] == '+' || body.size() == 1 || body[1] == '+' || body[1] == '-')))
    return common::Fail(syntaxError(s));
  // "nan(...)" and hexadecimal forms are not numbers a scale sends
  if (body.find('(') != std::string_view::npos || body.find_first_of("xXpP") != std::string_view::npos)
    return common::Fail(syntaxError(s));
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (p != body.data() + body.size()) return common::Fail(syntaxError(s));
  if (ec == std::errc::result_out_of_range) return common::Fail(rangeError(s));
  if (ec != std::errc()) return common::Fail(syntaxError(s));
  return v;
}

}  // namespace scales
