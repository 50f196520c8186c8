#pragma once
// Licence-plate readings: normalised to compact upper case and checked against the plate
// formats of the configured countries.
#include <string>
#include <string_view>
#include <vector>

#include "configs/global_config.h"

namespace plates {

struct licensePlateValidationConfig {
  bool enabled = true;
  std::vector<std::string> allowedCountries = configs::DefaultCameraLPRAllowedCountries;  // in order of preference
  int64_t minLength = configs::DefaultCameraLPRMinLength;
  int64_t maxLength = configs::DefaultCameraLPRMaxLength;
};

struct licensePlateValidationResult {
  std::string normalized;
  std::string matchedCountry;   // set only when accepted with validation on
  std::string rejectionReason;  // empty when accepted
  bool Accepted() const { return rejectionReason.empty(); }
};

struct normalizedLicensePlate {
  std::string text;
  bool hasLetter = false;
  bool hasDigit = false;
  bool allValid = true;
};

// Defaults when global is null.
licensePlateValidationConfig licensePlateValidationConfigFromGlobal(const configs::GlobalConfig* global);
// Trimmed, upper-cased, known codes only, first occurrence kept.
std::vector<std::string> supportedLicensePlateCountries(const std::vector<std::string>& countries);
// Upper-cases (Unicode), drops white space and dashes, keeps A-Z, Ä, Ö, Ü and 0-9; anything
// else (malformed UTF-8 too) is dropped and clears allValid.
normalizedLicensePlate normalizeLicensePlate(std::string_view raw);
// Reasons, in the order tested: "empty", "invalid_character", "missing_letter",
// "missing_digit", "too_short", "too_long", "unsupported_country_format".
licensePlateValidationResult validateLicensePlate(std::string_view raw, const licensePlateValidationConfig& config);

}  // namespace plates
