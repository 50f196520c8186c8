#pragma once
// Decimal conversions of the texts scales send; the error names the text that failed.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace scales {

// Optional sign and decimal digits, nothing else.
common::Result<std::int64_t> ParseInt(std::string_view s);
// A finite decimal number: optional sign, digits with an optional point and exponent.
// Blanks, inf, nan and hexadecimal forms fail. Every driver and the capture conversion use it.
common::Result<double> ParseFloat(std::string_view s);
// Without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace scales
