#pragma once
// Turning failed validations into protocol errors the peer understands.
#include <string>
#include <string_view>

#include "records/error.h"
#include "records/validation.h"

namespace paktoj {

// The first failure of a bound rule (gt, lt, gte, lte, max, min) becomes a
// PropertyConstraintViolation, of required an OccurrenceConstraintViolation, both
// with " for feature <name>" when a feature is named; anything else a GenericError
// carrying every failure line.
pakto::Error errorFromValidation(const pakto::ValidationErrors& failures, std::string messageId,
                                 std::string_view featureName);

}  // namespace paktoj
