// Plate readings from cameras as arbitrary bytes (malformed UTF-8 included): normalised and
// validated without a crash; an accepted plate is made only of A-Z, Ä, Ö, Ü and digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "plates/validation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  auto n = plates::normalizeLicensePlate(raw);
  const plates::licensePlateValidationConfig cfg;
  auto r = plates::validateLicensePlate(raw, cfg);
  if (r.Accepted()) {
    if (r.matchedCountry.empty() || r.normalized != n.text || !n.allValid) std::abort();
    for (size_t i = 0; i < r.normalized.size(); ++i) {
      unsigned char c = r.normalized[i];
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
      // Ä, Ö, Ü: C3 84, C3 96, C3 9C
      if (c == 0xC3 && i + 1 < r.normalized.size()) {
        unsigned char d = r.normalized[i + 1];
        if (d == 0x84 || d == 0x96 || d == 0x9C) {
          ++i;
          continue;
        }
      }
      std::abort();
    }
  }
  return 0;
}
