/*
 * Formats and builds the protocol error record; an empty MessageId shows as "()" in the text.
 */
#include "records/error.h"

#include <fmt/format.h>

namespace pakto {

std::string Error::Text() const { return fmt::format("pakto message ({}): {} - {}", MessageId, Code, Description); }

Error NewError(ErrorCode code, std::string description, std::string messageId) {
  return Error{std::move(code), std::move(description), std::move(messageId)};
}

}  // namespace pakto
