/*
 * Turns times into the database's UTC text and back. FormatDBTime writes one form; ParseDBTime
 * accepts more, walking the text once from left to right with a Reader, then checks the fields,
 * and only then converts them and takes off the zone offset. A text that does not fit comes back
 * as an error quoting it.
 */
#include "store/db_time.h"

#include <cctype>

#include <fmt/format.h>

namespace store {

std::string FormatDBTime(common::SysTime t) {
  auto c = common::ToUTC(t);
  std::string frac;
  if (c.nanos != 0) {
    // '+' sorts before '.' and the digits, so a shorter fraction still comes first in text order:
    // "09+00:00", "09.2+00:00", "09.25+00:00".
    frac = fmt::format(".{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}+00:00", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, frac);
}

namespace {

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  // Gives '\0' at the end, so take of a real character simply fails there.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (done() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
      out = out * 10 + (s_[i_++] - '0');
    }
    return true;
  }
  // One or more digits as nanoseconds; digits beyond the ninth are dropped.
  bool fraction(long& nanos) {
    nanos = 0;
    int n = 0;
    while (!done() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      if (n < 9) {
        nanos = nanos * 10 + (s_[i_] - '0');
        ++n;
      }
      ++i_;
    }
    if (n == 0) return false;
    // ".25" leaves 25 after two digits; seven more multiplications make it 250000000.
    for (int k = n; k < 9; ++k) nanos *= 10;
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool validDate(int y, int m, int d) {
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                     std::chrono::day{static_cast<unsigned>(d)}}
      .ok();
}

}  // namespace

common::Result<common::SysTime> ParseDBTime(std::string_view text) {
  auto bad = [&] { return common::Fail(fmt::format("invalid time text \"{}\"", text)); };
  std::string_view s = text;
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);

  Reader r(s);
  int y, mo, d, h = 0, mi = 0, sec = 0, offH = 0, offM = 0, sign = 1;
  long nanos = 0;
  if (!r.digits(4, y) || !r.take('-') || !r.digits(2, mo) || !r.take('-') || !r.digits(2, d)) return bad();
  if (!r.done()) {
    if (!r.take(' ') && !r.take('T')) return bad();
    if (!r.digits(2, h) || !r.take(':') || !r.digits(2, mi)) return bad();
    if (r.take(':')) {
      if (!r.digits(2, sec)) return bad();
      if (r.take('.') && !r.fraction(nanos)) return bad();
    }
    if (r.take('Z')) {
    } else if (r.peek() == '+' || r.peek() == '-') {
      sign = r.peek() == '-' ? -1 : 1;
      r.take(r.peek());
      if (!r.digits(2, offH) || !r.take(':') || !r.digits(2, offM) || offH > 23 || offM > 59) return bad();
    }
    if (!r.done()) return bad();
  }
  // Two digits can hold up to 99, so the ranges are checked here; second 60 is refused.
  if (mo < 1 || mo > 12 || !validDate(y, mo, d) || h > 23 || mi > 59 || sec > 59) return bad();
  // Times of year 1 are the zero time of other writers; nothing else that far back is ours.
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && sec == 0 && nanos == 0 && offH == 0 && offM == 0) {
    // Decided before the year check, which would refuse year 1.
    return common::SysTime{};
  }
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (y < 1678 || y > 2261) return common::Fail(fmt::format("time text \"{}\" out of range", text));
  // Whole years from 1678 to 2261 leave room at both ends, so an offset of up to 23:59 cannot
  // overflow the result.
  auto t = common::FromUTC(y, mo, d, h, mi, sec, nanos);
  // 09:04:09 at +02:00 is 07:04:09 UTC; a minus sign turns the subtraction into an addition.
  return t - sign * (std::chrono::hours(offH) + std::chrono::minutes(offM));
}

}  // namespace store
