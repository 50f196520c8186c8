#pragma once
// The date and time fields of a Rhewa terminal's record.
#include <string>

#include "common/time_text.h"

namespace scales::rhewa {

// A scale's date "DD.MM.YYYY" and time "H:MM:SS" (or "HH:MM:SS") taken as UTC. Never fails:
// a half that cannot be parsed is logged as a warning and taken as zero: 00:00:00, or the
// zero date of SysTime (1 January 1970; nanosecond time points cannot hold year 1).
common::SysTime ParseTerminalDateTime(const std::string& date, const std::string& time);

}  // namespace scales::rhewa
