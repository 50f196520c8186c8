#pragma once
// The protocol error record with its codes, and the failure type of the library.
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "pakto/validation.h"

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

// Any failure of the library: a protocol Error, the raw failures of a validation,
// or a plain text. Callers that must tell the peer map the last two themselves.
class Failure {
 public:
  explicit Failure(std::string text) : v_(std::move(text)) {}
  Failure(Error e) : v_(std::move(e)) {}                // NOLINT: implicit on purpose
  Failure(ValidationErrors v) : v_(std::move(v)) {}     // NOLINT: implicit on purpose

  const Error* AsError() const { return std::get_if<Error>(&v_); }
  const ValidationErrors* AsValidationErrors() const { return std::get_if<ValidationErrors>(&v_); }
  bool IsPlain() const { return std::holds_alternative<std::string>(v_); }

  std::string Text() const;

 private:
  std::variant<std::string, Error, ValidationErrors> v_;
};

template <class T>
using Result = tl::expected<T, Failure>;

inline tl::unexpected<Failure> Fail(Failure f) { return tl::unexpected<Failure>(std::move(f)); }

}  // namespace pakto
