#pragma once
// The protocol error record with its codes, and the failure type of the library.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "errors/error.h"
#include "records/validation.h"

namespace pakto {

using ErrorCode = std::string;

inline constexpr const char* GenericError = "GenericError";
inline constexpr const char* NotSupported = "NotSupported";
inline constexpr const char* InternalError = "InternalError";
inline constexpr const char* ProtocolError = "ProtocolError";
inline constexpr const char* SecurityError = "SecurityError";
inline constexpr const char* NotImplemented = "NotImplemented";
inline constexpr const char* FormationViolation = "FormationViolation";
inline constexpr const char* MessageTypeNotSupported = "MessageTypeNotSupported";
inline constexpr const char* TypeConstraintViolation = "TypeConstraintViolation";
inline constexpr const char* PropertyConstraintViolation = "PropertyConstraintViolation";
inline constexpr const char* OccurrenceConstraintViolation = "OccurrenceConstraintViolation";

// A protocol-level failure that can be sent to the peer as it is.
struct Error {
  ErrorCode Code;
  std::string Description;
  std::string MessageId;  // unique id of the frame it is about; empty when unknown

  // "pakto message (<id>): <code> - <description>"
  std::string Text() const;
};

Error NewError(ErrorCode code, std::string description, std::string messageId);

// Any failure of the library: the one error type, carrying a protocol Error or the raw
// failures of a validation as its detail, or nothing but a text. Callers that must tell
// the peer map the last two themselves; others wrap it as the cause of their own error.
class Failure : public errors::Error {
 public:
  explicit Failure(std::string text) : errors::Error(std::move(text)) {}
  explicit Failure(errors::Error e) : errors::Error(std::move(e)) {}
  Failure(pakto::Error e) : errors::Error(WithDetail(e.Text(), e)) {}              // NOLINT: implicit on purpose
  Failure(ValidationErrors v) : errors::Error(WithDetail(v.Text(), std::move(v))) {}  // NOLINT: implicit on purpose

  const pakto::Error* AsError() const { return As<pakto::Error>(); }
  const ValidationErrors* AsValidationErrors() const { return As<ValidationErrors>(); }
  bool IsPlain() const { return !AsError() && !AsValidationErrors(); }
};

template <class T>
using Result = tl::expected<T, Failure>;

inline tl::unexpected<Failure> Fail(Failure f) { return tl::unexpected<Failure>(std::move(f)); }

}  // namespace pakto
