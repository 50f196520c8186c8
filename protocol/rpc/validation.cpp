/*
 * Maps the first failure with a known tag to an error code and a sentence, using boundWord to
 * recognise and word bound rules and printedValue to show the offending value.
 */
#include "rpc/validation.h"

#include <fmt/format.h>

namespace paktoj {

namespace {

// The nullptr for other tags is also the test by which errorFromValidation picks its branch.
const char* boundWord(std::string_view tag) {
  if (tag == "gt") return ">";
  if (tag == "lt") return "<";
  if (tag == "gte") return ">=";
  if (tag == "lte") return "<=";
  if (tag == "max") return "maximum";
  if (tag == "min") return "minimum";
  return nullptr;
}

long long printedValue(const pakto::FieldError& e) {
  switch (e.Kind) {
    case pakto::ValueKind::Number:
      return e.Number;
    case pakto::ValueKind::Text:
      return static_cast<long long>(e.Text.size());  // bytes, not characters
    default:
      return 0;
  }
}

}  // namespace

pakto::Error errorFromValidation(const pakto::ValidationErrors& failures, std::string messageId,
                                 std::string_view featureName) {
  for (const auto& e : failures.Failures) {
    std::string description;
    pakto::ErrorCode code;
    if (const char* word = boundWord(e.Tag)) {
      code = pakto::PropertyConstraintViolation;
      // A max rule with Param 20 on a text of 25 bytes ends in "must be maximum 20, but was 25".
      description = fmt::format("Field {} must be {} {}, but was {}", e.Namespace, word, e.Param, printedValue(e));
    } else if (e.Tag == "required") {
      code = pakto::OccurrenceConstraintViolation;
      description = fmt::format("Field {} required but not found", e.Namespace);
    } else {
      // Skipping lets a later bound or required failure still decide the result.
      continue;
    }
    if (!featureName.empty()) description = fmt::format("{} for feature {}", description, featureName);
    return pakto::NewError(std::move(code), std::move(description), std::move(messageId));
  }
  return pakto::NewError(pakto::GenericError, failures.Text(), std::move(messageId));
}

}  // namespace paktoj
