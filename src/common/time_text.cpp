/*
 * Converts between instants, calendar fields and text with nanosecond precision. The UTC path
 * works purely on std::chrono's calendar, and both RFC 3339 forms go through it. Local time asks
 * the C library for the zone's rules and falls back to the UTC path when that fails. Durations and
 * the longer timestamp form share one helper for the digits after the dot.
 */
#include "common/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace common {

namespace {
// Fraction digits: up to 9, trailing zeros dropped, no dot when zero.
std::string fraction(long long value, int digits) {
  if (value == 0) return "";
  // Padding to the full width keeps the leading zeros: 20000000 with 9 digits becomes "020000000"
  // and then ".02".
  std::string s = fmt::format("{:0{}d}", value, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // Negating as unsigned also works for the smallest long long, whose positive value does not fit
  // the signed type.
  unsigned long long u = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  if (ns < 0) sign = "-";
  if (u < 1000ULL) return sign + fmt::format("{}ns", u);
  // 1500 ns gives 1 with remainder 500, so "1.5µs".
  if (u < 1000000ULL) return sign + fmt::format("{}{}µs", u / 1000, fraction(static_cast<long long>(u % 1000), 3));
  if (u < 1000000000ULL) return sign + fmt::format("{}{}ms", u / 1000000, fraction(static_cast<long long>(u % 1000000), 6));
  unsigned long long secs = u / 1000000000ULL;
  std::string frac = fraction(static_cast<long long>(u % 1000000000ULL), 9);
  // 240.52 s splits into h 0, m 4, s 0 with frac ".52" and prints as "4m0.52s"; smaller units stay
  // visible even when zero.
  unsigned long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  if (h > 0) return sign + fmt::format("{}h{}m{}{}s", h, m, s, frac);
  if (m > 0) return sign + fmt::format("{}m{}{}s", m, s, frac);
  return sign + fmt::format("{}{}s", s, frac);
}

// UTC from std::chrono's calendar, not gmtime: time_t is 32 bits on a 32-bit ARM board and
// would turn a date after 2038-01-19 into one in 1901.
static CivilTime civilUTC(SysTime t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps instants before 1970 right: -1 ns belongs to 1969-12-31
  // and leaves a positive time of day of 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                   static_cast<long>(hms.subseconds().count()), static_cast<int>(weekday{day}.c_encoding()), 0};
}

CivilTime ToUTC(SysTime t) { return civilUTC(t); }

// The zone's rules need localtime_r; where time_t cannot hold the instant, UTC (offset 0)
// is shown rather than a wrong wall-clock time.
CivilTime ToLocal(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Comparing after the cast reveals seconds that a narrower time_t has cut off.
  if (static_cast<long long>(tt) != secs || !localtime_r(&tt, &tm)) return civilUTC(t);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<long>((t - std::chrono::floor<std::chrono::seconds>(t)).count()), tm.tm_wday,
                   tm.tm_gmtoff};
}

SysTime FromUTC(int year, int month, int day, int hour, int minute, int second, long nanos) {
  using namespace std::chrono;
  auto ymd = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Time parts are added as durations, so hour 24 carries into the next day; the month must be 1
  // to 12 for the calendar conversion to be defined.
  auto tp = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
  return time_point_cast<nanoseconds>(tp);
}

std::string FormatRFC3339(SysTime t) {
  auto c = ToUTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string FormatRFC3339Nano(SysTime t) {
  auto c = ToUTC(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, fraction(c.nanos, 9));
}

SysTime Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace common
