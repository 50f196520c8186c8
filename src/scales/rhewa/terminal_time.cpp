/*
 * Turns the date and time texts of a terminal record into one UTC time point. Both parsers walk
 * their text with digits and expect, which share a position that moves forward as characters
 * match, then check that nothing is left over and that the values are in range.
 * ParseTerminalDateTime runs the two independently, so a bad text costs a warning and not the
 * reading.
 */
#include "scales/rhewa/terminal_time.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/error.h"
#include "logging/log.h"

namespace scales::rhewa {

namespace {

// Reads exactly n digits (or between minN and n when minN < n) at pos.
bool digits(const std::string& s, size_t& pos, size_t minN, size_t maxN, int* out) {
  // With 1 to 2 digits allowed, "7:05:09" yields 7 and stops at the colon. On failure *out keeps
  // its old value but pos may already have moved, so a caller has to give up rather than try
  // another form from there.
  size_t start = pos;
  int v = 0;
  while (pos < s.size() && pos - start < maxN && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    v = v * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos - start < minN) return false;
  *out = v;
  return true;
}

bool expect(const std::string& s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

struct Ymd {
  int year = 1970, month = 1, day = 1;  // the zero date of SysTime
};
struct Hms {
  int hour = 0, minute = 0, second = 0;
};

common::Result<Ymd> parseDate(const std::string& s) {
  auto bad = [&](const char* why) {
    return common::Fail(common::Errorf("cannot parse \"{}\" as DD.MM.YYYY: {}", s, why));
  };
  Ymd d;
  size_t p = 0;
  if (!digits(s, p, 2, 2, &d.day) || !expect(s, p, '.') || !digits(s, p, 2, 2, &d.month) || !expect(s, p, '.') ||
      !digits(s, p, 4, 4, &d.year)) {
    return bad("wrong form");
  }
  if (p != s.size()) return bad("extra text");
  if (d.month < 1 || d.month > 12) return bad("month out of range");
  using namespace std::chrono;
  year_month_day ymd{year{d.year}, month{static_cast<unsigned>(d.month)}, day{static_cast<unsigned>(d.day)}};
  // ok() knows month lengths and leap years: 29.02.2024 passes, 29.02.2023 does not.
  if (d.day < 1 || !ymd.ok()) return bad("day out of range");
  // The time type counts nanoseconds in 64 bits (about 1678 to 2262): a day it cannot hold
  // with any time of day would overflow in the conversion.
  using Limits = std::numeric_limits<common::SysTime::rep>;
  constexpr std::int64_t kNsPerSec = 1000000000;
  const std::int64_t firstSec = std::int64_t{sys_days(ymd).time_since_epoch().count()} * 86400;
  // The limits are divided down to seconds so that the check itself cannot overflow. The last
  // second of the day counts too: 11.04.2262 starts within the range but ends beyond it, so
  // 10.04.2262 is the last day accepted.
  if (firstSec < Limits::min() / kNsPerSec || firstSec + 86399 > Limits::max() / kNsPerSec)
    return bad("year out of range");
  return d;
}

common::Result<Hms> parseTime(const std::string& s) {
  auto bad = [&](const char* why) {
    return common::Fail(common::Errorf("cannot parse \"{}\" as HH:MM:SS: {}", s, why));
  };
  Hms t;
  size_t p = 0;
  if (!digits(s, p, 1, 2, &t.hour) || !expect(s, p, ':') || !digits(s, p, 2, 2, &t.minute) || !expect(s, p, ':') ||
      !digits(s, p, 2, 2, &t.second)) {
    return bad("wrong form");
  }
  if (p != s.size()) return bad("extra text");
  if (t.hour > 23) return bad("hour out of range");
  if (t.minute > 59) return bad("minute out of range");
  if (t.second > 59) return bad("second out of range");
  return t;
}

}  // namespace

common::SysTime ParseTerminalDateTime(const std::string& date, const std::string& time) {
  // Digits read before a failure are dropped with the parser's own Ymd: "31.02.2024" with
  // "7:05:09" gives 1 January 1970, 07:05:09.
  Ymd d;
  if (auto r = parseDate(date)) {
    d = *r;
  } else {
    logging::Log().Warn("Error parsing date: " + r.error().Text());
  }
  Hms t;
  if (auto r = parseTime(time)) {
    t = *r;
  } else {
    logging::Log().Warn("Error parsing time: " + r.error().Text());
  }
  return common::FromUTC(d.year, d.month, d.day, t.hour, t.minute, t.second);
}

}  // namespace scales::rhewa
