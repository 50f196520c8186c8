#pragma once
// Whole files in and out.
#include <cstdint>
#include <limits>
#include <string>

#include "common/error.h"

namespace common {

// Attached to the errors of ReadFile: the errno of the failed call (0 for the size cap).
struct FileError : ErrorDetail {
  int code = 0;
  explicit FileError(int c) : code(c) {}
};

// The whole file. Errors read "open PATH: REASON", "read PATH: REASON" or, past maxBytes,
// "PATH: larger than N bytes".
Result<std::string> ReadFile(const std::string& path,
                             std::uintmax_t maxBytes = std::numeric_limits<std::uintmax_t>::max());

struct WriteOptions {
  // An existing target is never replaced: the write fails ("file exists") and the target
  // stays as it is.
  bool noReplace = false;
  // Name of the temporary file in the target's directory, created afresh with mode 0644
  // narrowed by the umask; empty: ".NAME.XXXXXX" with mode 0644.
  std::string tempName;
  // Where no temporary file can be made (a directory that is not writable), the target is
  // written in place instead of failing.
  bool inPlaceFallback = false;
};

// Writes the file without a window in which it is half written: a temporary file in its
// directory, synced, renamed onto the target, then the directory synced. A symbolic link
// as target is followed (the link stays). Errors read "OPERATION PATH: REASON".
Status WriteFileAtomic(const std::string& target, const std::string& data, const WriteOptions& o = {});

}  // namespace common
