/*
 * Builds protocol errors and turns a Failure into text, whichever of its three alternatives it
 * holds.
 */
#include "pakto/error.h"

#include <fmt/format.h>

namespace pakto {

std::string Error::Text() const { return fmt::format("pakto message ({}): {} - {}", MessageId, Code, Description); }

Error NewError(ErrorCode code, std::string description, std::string messageId) {
  return Error{std::move(code), std::move(description), std::move(messageId)};
}

std::string Failure::Text() const {
  if (auto* e = AsError()) return e->Text();
  if (auto* v = AsValidationErrors()) return v->Text();
  // The other two alternatives are ruled out above, so the string is present.
  return std::get<std::string>(v_);
}

}  // namespace pakto
