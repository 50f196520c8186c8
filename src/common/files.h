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

// Replaces the file's content without a window in which it is half written: a temporary file
// next to it, synced, then renamed over it (a symbolic link is followed, the link stays).
// Where the directory is not writable the file is written in place. Mode 0644.
// Errors read "OPERATION TARGET: REASON".
Status WriteFileReplacing(const std::string& target, const std::string& data);

}  // namespace common
