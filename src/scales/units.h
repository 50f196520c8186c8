#pragma once
// Weights into kilograms.
#include <string>
#include <string_view>
#include <utility>

namespace scales {

// The value in kilograms and "kg" for a recognised unit; otherwise the value unchanged and the
// unit trimmed and in lower case. Knows the single letters k, l and o (RLWS unit letters).
std::pair<double, std::string> ConvertToSIUnit(double value, std::string_view unit);

// The same table without the single letters k, l and o (terminals that spell their units out).
std::pair<double, std::string> ConvertToSIUnitStrict(double value, std::string_view unit);

}  // namespace scales
