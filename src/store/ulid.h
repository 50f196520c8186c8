#pragma once
#include <string>

#include "common/time_text.h"

namespace store {

// A ULID for time t: 48-bit milliseconds since the Unix epoch and 80 random bits, as
// 26 characters of Crockford base 32 (upper case). Two ULIDs made for the same
// millisecond never share their random part.
std::string GenerateULID(common::SysTime t);

}  // namespace store
