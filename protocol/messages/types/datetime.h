#pragma once
// The protocol timestamp: a point in time with nanoseconds and the zone it was read in.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "records/record.h"

namespace pakto10::types {

// The layout used to write timestamps: RFC 3339, whole seconds, UTC as "Z".
inline constexpr std::string_view DateTimeFormat = "%Y-%m-%dT%H:%M:%SZ";

class DateTime {
 public:
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

  // The zero time: 0001-01-01T00:00:00Z.
  DateTime() = default;
  explicit DateTime(TimePoint t);
  static DateTime Now();

  // The ISO 8601 subset the peers send: 2026-03-05, 2026-03-05T07:04, 2026-03-05T07:04:09.123Z,
  // 2026-03-05T09:04:09+02:00, +0200 or +02. No zone means UTC.
  static tl::expected<DateTime, std::string> Parse(std::string_view text);

  // 2026-03-05T07:04:09Z: converted to UTC, fraction truncated.
  std::string FormatTimestamp() const;
  // The JSON string of FormatTimestamp.
  std::string MarshalJSON() const;
  // From a JSON token: null leaves the value as it is; anything but a quoted text fails
  // with "timestamp not enclosed in double quotes".
  tl::expected<void, std::string> UnmarshalJSON(std::string_view token);

  // The instant (saturated beyond the range of the clock's nanoseconds).
  TimePoint Time() const;
  std::int64_t UnixSeconds() const { return sec_; }
  std::int32_t Nanoseconds() const { return nsec_; }
  // Seconds east of UTC of the zone the value was read in (0 for UTC).
  std::int32_t OffsetSeconds() const { return offset_; }
  bool IsZero() const { return sec_ == kZeroSeconds && nsec_ == 0; }

  friend bool operator==(const DateTime& a, const DateTime& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend auto operator<=>(const DateTime& a, const DateTime& b) {
    return a.sec_ != b.sec_ ? a.sec_ <=> b.sec_ : a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t sec_ = kZeroSeconds;  // since the Unix epoch, UTC
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace pakto10::types

template <>
struct pakto::Codec<pakto10::types::DateTime> {
  static bool OmitEmpty(const pakto10::types::DateTime&) { return false; }
  static pakto::ValueView View(const pakto10::types::DateTime&) {
    pakto::ValueView x;
    x.empty = false;
    return x;
  }
  static bool Encode(const pakto10::types::DateTime& v, pakto::JsonWriter& w) {
    w.Raw(v.MarshalJSON());
    return true;
  }
  static bool Decode(pakto10::types::DateTime& v, const nlohmann::json& j, pakto::DecodeError& err);
};
