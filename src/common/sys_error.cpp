/*
 * Turns an errno value into strerror's text with its first letter lowered.
 */
#include "common/sys_error.h"

#include <cstring>

#include "common/ascii.h"

namespace common {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = ToLowerASCII(s[0]);
  return s;
}

}  // namespace common
