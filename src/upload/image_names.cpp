/*
 * Builds image file names and parses them back under the same rules, so a name can be tied to its
 * weighing without a lookup. The builder cleans both texts and appends slot and time; the
 * recogniser takes the name apart from the right and checks that the texts would pass the cleaning
 * unchanged. SafeNamePart and safePart must therefore treat the same bytes as unsafe.
 */
#include "upload/image_names.h"

#include <algorithm>

#include <fmt/format.h>

namespace upload {

namespace {

bool allDigits(std::string_view s) {
  // all_of is true for an empty range, so empty text is refused first.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal as fmt writes an integer: no sign, no leading zero unless it is "0".
bool plainDecimal(std::string_view s) { return allDigits(s) && (s.size() == 1 || s[0] != '0'); }

// Refused by the file system (a separator), the stored list ("|"), or a multipart header
// (the quote that ends the file name, control characters).
bool unsafeByte(unsigned char c) { return c == '/' || c == '\\' || c == '|' || c == '"' || c < 0x20 || c == 0x7f; }

// True when s is unchanged by SafeNamePart.
bool safePart(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (unsafeByte(c)) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. Other characters starting with C2 pass, such
    // as C2 B0.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

std::string nanosText(common::SysTime t) { return fmt::format("{}", t.time_since_epoch().count()); }

}  // namespace

std::string SafeNamePart(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (unsafeByte(c)) {
      out += '-';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += '-';  // C1 control character in UTF-8
      // Skips the second byte too, so the two-byte character becomes a single "-".
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string BuildImageName(std::string_view serviceId, std::string_view position, int slot, common::SysTime baseTime) {
  return fmt::format("{}_{}_slot{}_{}.jpg", SafeNamePart(serviceId), SafeNamePart(position), slot,
                     nanosText(baseTime));
}

bool IsImageName(std::string_view name) {
  constexpr std::string_view ext = ".jpg";
  if (name.size() > 255 || name.size() <= ext.size() || name.substr(name.size() - ext.size()) != ext) return false;
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // Searches from the right because service and position may hold "_": "a_b_front_slot2_1700.jpg"
  // yields time 1700, then slot 2, and leaves "a_b_front" as head.
  auto p1 = stem.rfind('_');
  if (p1 == std::string_view::npos || p1 == 0 || !plainDecimal(stem.substr(p1 + 1))) return false;
  auto p2 = stem.rfind('_', p1 - 1);
  if (p2 == std::string_view::npos) return false;
  std::string_view slot = stem.substr(p2 + 1, p1 - p2 - 1);
  // The prefix test comes first, so substr(4) cannot start past the end. Seven characters leave at
  // most three digits: "slot999" passes, "slot1000" does not.
  if (slot.substr(0, 4) != "slot" || !plainDecimal(slot.substr(4)) || slot.size() > 7) return false;
  // "<service>_<position>": the service is not empty; either may hold "_".
  std::string_view head = stem.substr(0, p2);
  // Searching from index 1 keeps the service non-empty: "s_" passes with an empty position, "_s"
  // does not.
  if (head.size() < 2 || head.find('_', 1) == std::string_view::npos) return false;
  return safePart(head) && head != "." && head != "..";
}

bool ImageNameBelongsTo(std::string_view name, std::string_view serviceId, common::SysTime baseTime) {
  if (!IsImageName(name)) return false;
  const std::string prefix = SafeNamePart(serviceId) + "_";
  const std::string suffix = "_" + nanosText(baseTime) + ".jpg";
  // The length test keeps prefix and suffix from overlapping and makes the substr offsets valid.
  return name.size() > prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

std::string TempImageName(std::string_view name, std::string_view suffix) {
  return fmt::format(".{}.{}.tmp", name, suffix);
}

bool IsTempImageName(std::string_view name) {
  constexpr std::string_view ext = ".tmp";
  constexpr std::size_t hexLen = 16;
  // The shortest length covers the leading dot, the dot before the hex digits, the digits and the
  // extension, so the slices below stay in range.
  if (name.size() < 1 + 1 + hexLen + ext.size() || name[0] != '.' || name.substr(name.size() - ext.size()) != ext) {
    return false;
  }
  std::string_view rest = name.substr(1, name.size() - 1 - ext.size());  // "<name>.<hex>"
  // The suffix has a fixed length, so its dot is expected exactly 17 characters from the end; dots
  // inside the image name do not matter.
  if (rest.size() < hexLen + 1 || rest[rest.size() - hexLen - 1] != '.') return false;
  std::string_view hex = rest.substr(rest.size() - hexLen);
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  return IsImageName(rest.substr(0, rest.size() - hexLen - 1));
}

}  // namespace upload
