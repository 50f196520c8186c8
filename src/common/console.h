#pragma once
// Lines for the operator's console (standard output), apart from the log.
#include <string_view>

namespace common {

// Writes the text as it is (it carries its own line ends) and flushes, in one piece even
// when several threads print at once.
void PrintLine(std::string_view text);

}  // namespace common
