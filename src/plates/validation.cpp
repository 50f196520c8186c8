/*
 * Decides whether a plate reading is usable and, if so, which country's format it fits. A reading
 * is normalised, put through simple checks in a fixed order and only then matched against the
 * country patterns, so the first failing check names the reason. The patterns form one table,
 * compiled on first use and constant afterwards, which also decides which country codes a
 * configuration may name.
 */
#include "plates/validation.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "common/utf8.h"

namespace plates {

namespace {

namespace utf8 = common::utf8;

// RE2 objects can be neither copied nor moved, so they sit behind unique_ptr and a CountryRules
// can only be moved.
struct CountryRules {
  std::string country;
  std::vector<std::unique_ptr<RE2>> patterns;
};

// Compiled once; RE2 works on UTF-8 by default, so Ä is one character to [A-ZÄÖÜ].
const std::vector<CountryRules>& licensePlateCountryRules() {
  // The patterns expect normalised text without separators: "M-AB 123" has to arrive as "MAB123"
  // to fit the DE entry.
  static const std::vector<CountryRules> rules = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"DE", {"^[A-ZÄÖÜ]{1,3}[A-Z]{1,2}[0-9]{1,4}[EH]?$"}},
        {"DK", {"^[A-Z]{2}[0-9]{5}$"}},
        {"NL",
         {"^[A-Z]{2}[0-9]{4}$", "^[0-9]{4}[A-Z]{2}$", "^[0-9]{2}[A-Z]{2}[0-9]{2}$", "^[A-Z]{2}[0-9]{2}[A-Z]{2}$",
          "^[A-Z]{4}[0-9]{2}$", "^[0-9]{2}[A-Z]{4}$", "^[0-9]{2}[A-Z]{3}[0-9]$", "^[0-9][A-Z]{3}[0-9]{2}$",
          "^[A-Z]{2}[0-9]{3}[A-Z]$", "^[A-Z][0-9]{3}[A-Z]{2}$", "^[A-Z]{3}[0-9]{2}[A-Z]$", "^[A-Z][0-9]{2}[A-Z]{3}$",
          "^[0-9][A-Z]{2}[0-9]{3}$", "^[0-9]{3}[A-Z]{2}[0-9]$"}},
        {"PL",
         {"^[A-Z]{2,3}[0-9]{4,5}$", "^[A-Z]{2,3}[0-9]{3,4}[A-Z]$", "^[A-Z]{2,3}[0-9]{2,3}[A-Z]{2}$",
          "^[A-Z]{2,3}[0-9][A-Z]{2}[0-9]{2}$"}},
        {"SE", {"^[A-Z]{3}[0-9]{3}$", "^[A-Z]{3}[0-9]{2}[A-Z]$"}},
    };
    std::vector<CountryRules> out;
    for (const auto& [country, patterns] : table) {
      CountryRules r{country, {}};
      for (const auto& p : patterns) {
        auto re = std::make_unique<RE2>(p);  // UTF-8 is RE2's default encoding
        // A bad pattern throws at the first lookup instead of silently matching nothing.
        if (!re->ok()) throw std::logic_error("plate pattern " + p + ": " + re->error());
        r.patterns.push_back(std::move(re));
      }
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rules;
}

// The pointer stays valid for the life of the process, because the table never changes once built.
// The comparison is exact, so the code must already be trimmed and upper case.
const CountryRules* rulesFor(std::string_view country) {
  for (const auto& r : licensePlateCountryRules()) {
    if (r.country == country) return &r;
  }
  return nullptr;
}

using utf8::IsSpace;
using utf8::TrimSpace;

// Counts characters, not bytes: "MÜAB123" has 7 code points but 8 bytes, and the length limits are
// meant per character.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8::Decode(s, i).len) ++n;
  return n;
}

licensePlateValidationResult reject(std::string normalized, const char* reason) {
  return licensePlateValidationResult{std::move(normalized), "", reason};
}

}  // namespace

// Input order is kept because validation tries the countries in that order. For example " de ",
// "DE", "XX" gives just "DE".
std::vector<std::string> supportedLicensePlateCountries(const std::vector<std::string>& countries) {
  std::vector<std::string> out;
  for (const auto& c : countries) {
    std::string code = utf8::ToUpper(TrimSpace(c));
    if (rulesFor(code) && std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  }
  return out;
}

licensePlateValidationConfig licensePlateValidationConfigFromGlobal(const configs::GlobalConfig* global) {
  licensePlateValidationConfig cfg;
  if (global == nullptr) return cfg;
  cfg.enabled = global->CameraLPRValidationEnabled;
  // A list with no known code leaves the default countries in place, so a typing error cannot
  // leave validation without formats.
  if (auto countries = supportedLicensePlateCountries(global->CameraLPRAllowedCountries); !countries.empty()) {
    cfg.allowedCountries = std::move(countries);
  }
  // The limits are taken only as a pair. A minimum of 8 with a maximum of 5 keeps both defaults,
  // never a mix of the two.
  if (global->CameraLPRMinLength > 0 && global->CameraLPRMaxLength >= global->CameraLPRMinLength) {
    cfg.minLength = global->CameraLPRMinLength;
    cfg.maxLength = global->CameraLPRMaxLength;
  }
  return cfg;
}

// Scanning goes on after a bad character, so text still holds the usable rest: "hh-ab 12?" gives
// "HHAB12" with allValid false.
normalizedLicensePlate normalizeLicensePlate(std::string_view raw) {
  normalizedLicensePlate out;
  const std::string upper = utf8::ToUpper(raw);
  for (size_t i = 0; i < upper.size();) {
    auto r = utf8::Decode(upper, i);
    i += r.len;
    if (!r.valid) {
      out.allValid = false;
      continue;
    }
    char32_t c = r.cp;
    if (IsSpace(c) || c == '-') continue;
    if (c >= '0' && c <= '9') {
      out.hasDigit = true;
    } else if ((c >= 'A' && c <= 'Z') || c == U'Ä' || c == U'Ö' || c == U'Ü') {
      out.hasLetter = true;
    } else {
      out.allValid = false;
      continue;
    }
    utf8::Append(out.text, c);
  }
  return out;
}

licensePlateValidationResult validateLicensePlate(std::string_view raw, const licensePlateValidationConfig& config) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return reject("", "empty");
  // With validation off the reading keeps its case and separators, and no country is reported;
  // only a blank one is still refused.
  if (!config.enabled) return licensePlateValidationResult{std::string(trimmed), "", ""};

  auto n = normalizeLicensePlate(trimmed);
  if (!n.allValid) return reject(std::move(n.text), "invalid_character");
  if (!n.hasLetter) return reject(std::move(n.text), "missing_letter");
  if (!n.hasDigit) return reject(std::move(n.text), "missing_digit");
  const auto length = static_cast<int64_t>(codePoints(n.text));
  if (length < config.minLength) return reject(std::move(n.text), "too_short");
  if (length > config.maxLength) return reject(std::move(n.text), "too_long");

  // The first country that fits wins. "ABC123" fits both DE and SE, so the order of
  // allowedCountries decides which is reported.
  for (const auto& country : config.allowedCountries) {
    const CountryRules* rules = rulesFor(country);
    if (!rules) continue;
    for (const auto& re : rules->patterns) {
      if (RE2::FullMatch(n.text, *re)) return licensePlateValidationResult{std::move(n.text), country, ""};
    }
  }
  return reject(std::move(n.text), "unsupported_country_format");
}

}  // namespace plates
