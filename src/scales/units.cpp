/*
 * Turns a weight with a textual unit into kilograms through one shared table of names and factors.
 * Both public functions call convert and differ only in the flag that lets k, l and o count as
 * units.
 */
#include "scales/units.h"

#include "common/ascii.h"
#include "scales/numbers.h"

namespace scales {

namespace {

std::pair<double, std::string> convert(double value, std::string_view unit, bool letters) {
  const std::string u = common::ToLowerASCII(TrimSpace(unit));
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) {
      if (u == n) return true;
    }
    return false;
  };
  // A lone g or t matches in both modes. Units compare in lower case, so 10 "LB" gives 10 /
  // 2.20462, about 4.536 kg.
  if (is({"kg", "kilogram", "kilogramm"}) || (letters && u == "k")) return {value, "kg"};
  if (is({"g", "gram", "gramm"})) return {value / 1000, "kg"};
  if (is({"mg", "milligram", "milligramm"})) return {value / 1000000, "kg"};
  if (is({"ug", "mcg", "microgram", "mikrogramm"})) return {value / 1000000000, "kg"};
  if (is({"t", "ton", "tonne"})) return {value * 1000, "kg"};
  if (is({"lb", "lbs", "pound"}) || (letters && u == "l")) return {value / 2.20462, "kg"};
  if (is({"oz", "ounce"}) || (letters && u == "o")) return {value / 35.274, "kg"};
  return {value, u};
}

}  // namespace

std::pair<double, std::string> ConvertToSIUnit(double value, std::string_view unit) { return convert(value, unit, true); }

std::pair<double, std::string> ConvertToSIUnitStrict(double value, std::string_view unit) {
  return convert(value, unit, false);
}

}  // namespace scales
