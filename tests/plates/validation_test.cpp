/*
 * Checks plate clean-up, country matching and the reading of the validation settings, mostly
 * through tables of input and expected result. The first test runs whole validations, the second
 * looks at the normaliser's flags alone, and the third shows which settings are kept and which
 * fall back to defaults.
 */
#include "plates/validation.h"

#include <gtest/gtest.h>

namespace {

using plates::licensePlateValidationConfig;

// The order of c matters: "ABC123" fits both SE and DE, and the list {"SE", "DE"} yields SE where
// the defaults yield DE.
licensePlateValidationConfig Countries(std::vector<std::string> c) {
  licensePlateValidationConfig cfg;
  cfg.allowedCountries = std::move(c);
  return cfg;
}

TEST(PlateValidation, Table) {
  const licensePlateValidationConfig defaults;
  licensePlateValidationConfig off;
  // With validation off, "ab-12" keeps its dash and small letters and gets no country, yet blank
  // input is still rejected as empty.
  off.enabled = false;
  licensePlateValidationConfig fourToSix;
  fourToSix.minLength = 4;
  // The bounds count characters, not bytes: "ÄÖÜA12" has 6 characters in 9 UTF-8 bytes and passes,
  // while "ÄÖÜAB12" has 7 and is too long.
  fourToSix.maxLength = 6;

  struct Case {
    std::string raw;
    licensePlateValidationConfig cfg;
    std::string normalized, country, reason;
  };
  // Rejected rows still expect the cleaned text, so "AB.12" gives "AB12". Only the first reason is
  // reported: "1.23" has a bad character and no letter, and the bad character wins.
  const std::vector<Case> cases = {
      // examples
      {"b-ab 123", defaults, "BAB123", "DE", ""},
      {"AB 12345", defaults, "AB12345", "DK", ""},
      {"12-AB-34", defaults, "12AB34", "NL", ""},
      {"ABC123", defaults, "ABC123", "DE", ""},
      {"ABC123", Countries({"SE", "DE"}), "ABC123", "SE", ""},
      {"WX 1234A", Countries({"DE", "PL"}), "WX1234A", "PL", ""},
      {"MÜ AB 12", defaults, "MÜAB12", "DE", ""},
      {"mü ab 12", defaults, "MÜAB12", "DE", ""},
      {"öhr ab 1e", defaults, "ÖHRAB1E", "DE", ""},
      {"AB Ü12", defaults, "ABÜ12", "", "unsupported_country_format"},
      {"ABÄ12", Countries({"NL", "SE"}), "ABÄ12", "", "unsupported_country_format"},
      // separators: blanks, tabs, dashes, a doubled dash, no-break spaces
      {" \tm--ab\u00a012 ", defaults, "MAB12", "DE", ""},
      {"\u00a0\u2003", defaults, "", "", "empty"},
      {"", defaults, "", "", "empty"},
      // characters that are not on plates
      {"AB.12", defaults, "AB12", "", "invalid_character"},
      {"AB\u201312", defaults, "AB12", "", "invalid_character"},  // en dash
      {"STRAßE 1", defaults, "STRAE1", "", "invalid_character"},  // ß has no single upper-case letter
      {"AB\xff" "12", defaults, "AB12", "", "invalid_character"},
      {"AB\xc3" "12", defaults, "AB12", "", "invalid_character"},  // truncated sequence
      {"AÉ12", defaults, "A12", "", "invalid_character"},
      // reasons in their order
      {"123", defaults, "123", "", "missing_letter"},
      {"1.23", defaults, "123", "", "invalid_character"},
      {"ABC", defaults, "ABC", "", "missing_digit"},
      {"A1", defaults, "A1", "", "too_short"},
      {"ABCDE12345", defaults, "ABCDE12345", "", "too_long"},
      // lengths at the bounds, counted in characters
      {"AB1", defaults, "AB1", "DE", ""},
      {"ABC12345", defaults, "ABC12345", "PL", ""},
      {"ÄÖ12", fourToSix, "ÄÖ12", "", "unsupported_country_format"},
      {"ÄÖÜA12", fourToSix, "ÄÖÜA12", "DE", ""},
      {"ÄÖÜAB12", fourToSix, "ÄÖÜAB12", "", "too_long"},
      {"A12", fourToSix, "A12", "", "too_short"},
      // validation off: trimmed only
      {" ab-12 ", off, "ab-12", "", ""},
      {"   ", off, "", "", "empty"},
  };
  for (const auto& c : cases) {
    auto r = plates::validateLicensePlate(c.raw, c.cfg);
    EXPECT_EQ(r.normalized, c.normalized) << c.raw;
    EXPECT_EQ(r.matchedCountry, c.country) << c.raw;
    EXPECT_EQ(r.rejectionReason, c.reason) << c.raw;
  }
}

TEST(PlateValidation, NormaliserFlags) {
  auto n = plates::normalizeLicensePlate("äb-1");
  EXPECT_EQ(n.text, "ÄB1");
  EXPECT_TRUE(n.hasLetter && n.hasDigit && n.allValid);
  n = plates::normalizeLicensePlate("");
  // Empty text counts as all valid because no character failed; the validation reports emptiness
  // as a reason of its own.
  EXPECT_TRUE(!n.hasLetter && !n.hasDigit && n.allValid);
  // Broken UTF-8 does not end the scan: the 7 after it is kept and only allValid records the
  // damage.
  n = plates::normalizeLicensePlate("\xf0\x28\x8c\x28 7");
  EXPECT_EQ(n.text, "7");
  EXPECT_FALSE(n.allValid);
}

TEST(PlateValidation, ConfigFromGlobal) {
  // A null config is allowed and gives the defaults: enabled, five countries, 3 to 8 characters.
  auto d = plates::licensePlateValidationConfigFromGlobal(nullptr);
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.allowedCountries, (std::vector<std::string>{"DE", "DK", "NL", "PL", "SE"}));
  EXPECT_EQ(d.minLength, 3);
  EXPECT_EQ(d.maxLength, 8);

  struct Case {
    std::vector<std::string> countries;
    int64_t min, max;
    std::vector<std::string> wantCountries;
    int64_t wantMin, wantMax;
  };
  // Country codes are trimmed, put in upper case and kept once in their given order, and unknown
  // ones are dropped; if none is left, all five apply. Length bounds stand or fall together: 0 to
  // 7 becomes 3 to 8 although 7 alone would do, and so does 5 to 4. Equal bounds such as 2 and 2
  // are kept.
  const std::vector<Case> cases = {
      {{" se ", "XX", "SE", "de"}, 4, 7, {"SE", "DE"}, 4, 7},
      {{"XX", "", "EU"}, 0, 7, {"DE", "DK", "NL", "PL", "SE"}, 3, 8},
      {{"nl"}, 5, 4, {"NL"}, 3, 8},
      {{}, 2, 2, {"DE", "DK", "NL", "PL", "SE"}, 2, 2},
  };
  for (const auto& c : cases) {
    configs::GlobalConfig g;
    // Set to false because the default is true, so the check below proves that the flag is taken
    // from the config.
    g.CameraLPRValidationEnabled = false;
    g.CameraLPRAllowedCountries = c.countries;
    g.CameraLPRMinLength = c.min;
    g.CameraLPRMaxLength = c.max;
    auto cfg = plates::licensePlateValidationConfigFromGlobal(&g);
    EXPECT_FALSE(cfg.enabled);
    EXPECT_EQ(cfg.allowedCountries, c.wantCountries);
    EXPECT_EQ(cfg.minLength, c.wantMin);
    EXPECT_EQ(cfg.maxLength, c.wantMax);
  }
}

}  // namespace
