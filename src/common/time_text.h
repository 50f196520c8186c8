#pragma once
// The one place that owns the text forms of times and durations.
#include <chrono>
#include <string>

namespace common {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Duration in the short form an operator reads: "1m30s", "250ms", "4m0.52s", "0s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with "Z": whole seconds, e.g. 2026-03-05T07:04:09Z.
std::string FormatRFC3339(SysTime t);
// RFC 3339 in UTC with the fraction (nanoseconds, trailing zeros dropped), e.g. 2026-03-05T07:04:09.25Z.
std::string FormatRFC3339Nano(SysTime t);

// Broken-down UTC or local time of t (local uses the process time zone).
struct CivilTime {
  int year, month, day, hour, minute, second;
  long nanos;
  int weekday;       // 0 = Sunday
  long utcOffsetSec; // east of UTC
};
CivilTime ToUTC(SysTime t);
CivilTime ToLocal(SysTime t);
SysTime FromUTC(int year, int month, int day, int hour, int minute, int second, long nanos = 0);

SysTime Now();

}  // namespace common
