#pragma once
// Decimal numbers in text: one parser for terminal frames, settings and command lines.
#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace common {

// Attached to the errors below: what was wrong with the text.
struct NumberError : ErrorDetail {
  enum Kind { Syntax, Range } kind;
  explicit NumberError(Kind k) : kind(k) {}
};

// Optional sign and decimal digits, nothing else. Errors read
// "parsing \"12x\": invalid syntax" or "parsing \"…\": value out of range".
Result<std::int64_t> ParseInt(std::string_view s);
// A finite decimal number: optional sign, digits with an optional point and exponent.
// Blanks, inf, nan and hexadecimal forms fail; errors as for ParseInt.
Result<double> ParseFloat(std::string_view s);
// ParseInt for a setting or a flag: the error reads "\"x\" is not a decimal integer" or
// "\"x\" is out of range".
Result<std::int64_t> ParseSettingInt(std::string_view s);

}  // namespace common
