#pragma once
// The text form of times in the database: "2026-03-05 07:04:09.25+00:00" — UTC, a
// fraction of up to nine digits without trailing zeros. Written in UTC only, so the
// text order of stored times equals their time order and range conditions may
// compare the texts.
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time_text.h"

namespace store {

std::string FormatDBTime(common::SysTime t);

// Reads the form above with any zone offset ("+02:00", "-05:30", "Z"), with "T" or a
// blank between date and time, without seconds, fraction or zone (taken as UTC), or a
// bare date. The all-zero time "0001-01-01 00:00:00+00:00" reads as the zero time.
common::Result<common::SysTime> ParseDBTime(std::string_view text);

// The zero time marks an unset time value of a record.
inline bool IsZeroTime(common::SysTime t) { return t == common::SysTime{}; }

}  // namespace store
