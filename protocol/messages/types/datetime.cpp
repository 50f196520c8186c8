/*
 * Converts between protocol timestamps as text and DateTime, which holds UTC seconds, nanoseconds
 * and the offset it was read with. Reading meets in Parse: UnmarshalJSON strips the quotes and
 * calls it, and the Codec's Decode calls it on a string the JSON parser has already unquoted.
 * Writing goes through FormatTimestamp and MarshalJSON, which drop the fraction and the offset, so
 * a value written and read back can lose both.
 */
#include "messages/types/datetime.h"

#include <limits>

#include <fmt/format.h>

#include "records/json_writer.h"

namespace pakto10::types {

namespace {

using namespace std::chrono;

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // out and pos change only when all n digits were read, so a failed read leaves the caller's
  // position where it was.
  out = v;
  pos += n;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12 because it indexes the table; Parse checks the month before it calls this.
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

DateTime::DateTime(TimePoint t) {
  // floor rounds toward the past, so the nanoseconds stay non-negative before 1970: -0.5 s becomes
  // sec_ -1 and nsec_ 500000000.
  auto s = floor<seconds>(t);
  sec_ = s.time_since_epoch().count();
  nsec_ = static_cast<std::int32_t>((t - s).count());
}

DateTime DateTime::Now() { return DateTime(time_point_cast<nanoseconds>(system_clock::now())); }

tl::expected<DateTime, std::string> DateTime::Parse(std::string_view text) {
  std::string quoted;
  pakto::AppendJsonString(quoted, text);
  auto bad = [&](std::string_view why) {
    return tl::unexpected(fmt::format("invalid timestamp {}: {}", quoted, why));
  };

  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset = 0;
  // Each bounds check stands before its text[pos++], so short input such as 2026-03 ends in the
  // error instead of a read past the end.
  if (!digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, month) ||
      pos >= text.size() || text[pos++] != '-' || !digits(text, pos, 2, day)) {
    return bad("expected a date as YYYY-MM-DD");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  if (day < 1 || day > daysIn(year, month)) return bad("day out of range");

  if (pos < text.size()) {
    if (text[pos++] != 'T') return bad("unexpected characters after the date");
    if (!digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, minute)) {
      return bad("expected a time as hh:mm");
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!digits(text, pos, 2, second)) return bad("expected seconds as ss");
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        std::size_t n = pos - start;
        if (n == 0 || n > 9) return bad("expected 1 to 9 digits of fraction");
        // Pads the fraction to nine digits: .123 gives 123000000.
        for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? text[start + i] - '0' : 0);
      }
    }
    if (hour > 23) return bad("hour out of range");
    if (minute > 59) return bad("minute out of range");
    if (second > 59) return bad("second out of range");

    if (pos < text.size()) {
      char z = text[pos++];
      if (z == 'Z') {
        if (pos != text.size()) return bad("unexpected characters after the zone");
      } else if (z == '+' || z == '-') {
        int oh = 0, om = 0;
        if (!digits(text, pos, 2, oh)) return bad("expected a zone offset as hh or hh:mm");
        if (pos < text.size()) {
          // The colon is optional, so +02:00, +0200 and +02 all give 7200.
          if (text[pos] == ':') ++pos;
          if (!digits(text, pos, 2, om)) return bad("expected zone minutes as mm");
        }
        if (pos != text.size()) return bad("unexpected characters after the zone");
        if (oh > 23 || om > 59) return bad("zone offset out of range");
        offset = (oh * 3600 + om * 60) * (z == '-' ? -1 : 1);
      } else {
        return bad("unexpected characters after the time");
      }
    }
  }

  sys_days date = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                 std::chrono::day{static_cast<unsigned>(day)}};
  DateTime t;
  // Subtracting the offset gives UTC: 09:04:09+02:00 is 32649 - 7200 = 25449 seconds into the day,
  // which is 07:04:09Z.
  t.sec_ = date.time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60 + second - offset;
  t.nsec_ = static_cast<std::int32_t>(nanos);
  t.offset_ = offset;
  return t;
}

std::string DateTime::FormatTimestamp() const {
  sys_seconds tp{seconds{sec_}};
  // A cast would truncate toward zero; with floor, sec_ -1 falls on 1969-12-31 and leaves 23:59:59
  // as the time of day.
  auto dp = floor<days>(tp);
  year_month_day ymd{dp};
  hh_mm_ss<seconds> hms{tp - dp};
  int y = static_cast<int>(ymd.year());
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y < 0 ? "-" : "", y < 0 ? -y : y,
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string DateTime::MarshalJSON() const { return '"' + FormatTimestamp() + '"'; }

tl::expected<void, std::string> DateTime::UnmarshalJSON(std::string_view token) {
  if (token == "null") return {};
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return tl::unexpected(std::string("timestamp not enclosed in double quotes"));
  }
  auto t = Parse(token.substr(1, token.size() - 2));
  if (!t) return tl::unexpected(std::move(t.error()));
  *this = *t;
  return {};
}

DateTime::TimePoint DateTime::Time() const {
  // The spare second leaves room for nsec_: kMaxSec is 9223372035, so product and sum fit in 64
  // bits.
  constexpr std::int64_t kMaxSec = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (sec_ > kMaxSec) return TimePoint::max();
  if (sec_ < -kMaxSec) return TimePoint::min();
  return TimePoint(nanoseconds(sec_ * 1000000000 + nsec_));
}

}  // namespace pakto10::types

// Null fails here, unlike in UnmarshalJSON, and v is written only after the parse has succeeded.
bool pakto::Codec<pakto10::types::DateTime>::Decode(pakto10::types::DateTime& v, const nlohmann::json& j,
                                                    pakto::DecodeError& err) {
  if (!j.is_string()) {
    err.message = "timestamp not enclosed in double quotes";
    return false;
  }
  auto t = pakto10::types::DateTime::Parse(j.get_ref<const std::string&>());
  if (!t) {
    err.message = std::move(t.error());
    return false;
  }
  v = *t;
  return true;
}
