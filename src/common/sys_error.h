#pragma once
// System error texts.
#include <string>

namespace common {

// strerror(err) in the lower case it takes inside a longer message ("connection refused").
std::string ErrnoText(int err);

}  // namespace common
