#pragma once
// For programs that feed arbitrary bytes to parsers (the fuzz targets): every log line is
// formatted, at the most detailed level, since formatting the input is part of what is tested,
// and then dropped. Header only: those programs do not link the helper library.
#include <memory>
#include <string>
#include <string_view>

#include "logging/log.h"

namespace testsupport {

inline void QuietLog() {
  class Discard : public logging::Output {
   public:
    std::string Write(std::string_view) override { return ""; }
  };
  static const bool once = [] {
    logging::Log().SetOutputs({std::make_shared<Discard>()});
    logging::Log().SetLevel(logging::Level::Trace);
    return true;
  }();
  (void)once;
}

}  // namespace testsupport
