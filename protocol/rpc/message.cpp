/*
 * Declares the validation rules of the three frame types and writes each as one compact JSON
 * array. The MarshalJSON methods share a path: writeHead opens the array, the method adds its own
 * elements, and finish returns the text or the writer's error. They do not validate; the Endpoint
 * methods do that against the descriptors built here.
 */
#include "rpc/message.h"

#include <mutex>

#include <fmt/format.h>

namespace paktoj {

namespace {

void registerErrorCodeRule() {
  static std::once_flag once;
  std::call_once(once, [] { pakto::RegisterValidation("errorCode", IsErrorCodeValid); });
}

template <class P>
bool writePayload(const std::shared_ptr<const P>& payload, pakto::JsonWriter& w) {
  return pakto::Codec<std::shared_ptr<const P>>::Encode(payload, w);
}

// [type,"id", — how every frame starts.
template <class T>
void writeHead(pakto::JsonWriter& w, T type, const std::string& id) {
  // For a Call with id 17 this writes [2,"17", and the trailing comma lets the caller go straight
  // on with the next element.
  w.Raw('[');
  w.Int(type);
  w.Raw(',');
  w.String(id);
  w.Raw(',');
}

pakto::Result<std::string> finish(std::string out, const pakto::JsonWriter& w, bool ok) {
  // A partly written text is discarded here when encoding failed, so the callers can close the
  // bracket without checking ok first.
  if (!ok) return pakto::Fail(pakto::Failure(fmt::format("encode frame: {}", w.Error())));
  return out;
}

}  // namespace

bool IsErrorCodeValid(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      pakto::GenericError,          pakto::NotSupported,
      pakto::InternalError,         pakto::ProtocolError,
      pakto::SecurityError,         pakto::NotImplemented,
      pakto::FormationViolation,    pakto::MessageTypeNotSupported,
      pakto::TypeConstraintViolation, pakto::PropertyConstraintViolation,
      pakto::OccurrenceConstraintViolation,
  };
  for (auto c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

const pakto::RecordType& Call::Descriptor() {
  // Built on first use and shared afterwards. eq=2 ties MessageTypeId, a public field, to its
  // constant, so a changed value fails validation.
  static const auto t = pakto::DeclareRecord<Call>(
      "Call", PAKTO_FIELD(Call, MessageTypeId, "messageTypeId", pakto::Always, "required,eq=2"),
      PAKTO_FIELD(Call, UniqueId, "uniqueId", pakto::Always, "required,max=36"),
      PAKTO_FIELD(Call, Action, "action", pakto::Always, "required,max=36"),
      PAKTO_FIELD(Call, Payload, "payload", pakto::Always, "required"));
  return t;
}

const pakto::RecordType& CallResult::Descriptor() {
  static const auto t = pakto::DeclareRecord<CallResult>(
      "CallResult", PAKTO_FIELD(CallResult, MessageTypeId, "messageTypeId", pakto::Always, "required,eq=3"),
      PAKTO_FIELD(CallResult, UniqueId, "uniqueId", pakto::Always, "required,max=36"),
      PAKTO_FIELD(CallResult, Payload, "payload", pakto::Always, "required"));
  return t;
}

const pakto::RecordType& CallError::Descriptor() {
  static const auto t = [] {
    // The rule has to be registered before the record is declared, because the ErrorCode field
    // below refers to it by name.
    registerErrorCodeRule();
    return pakto::DeclareRecord<CallError>(
        "CallError", PAKTO_FIELD(CallError, MessageTypeId, "messageTypeId", pakto::Always, "required,eq=4"),
        PAKTO_FIELD(CallError, UniqueId, "uniqueId", pakto::Always, "required,max=36"),
        PAKTO_FIELD(CallError, ErrorCode, "errorCode", pakto::Always, "errorCode"),
        PAKTO_FIELD(CallError, ErrorDescription, "errorDescription", pakto::Always, ""),
        PAKTO_FIELD(CallError, ErrorDetails, "errorDetails", pakto::IfSet, ""));
  }();
  return t;
}

pakto::Result<std::string> Call::MarshalJSON() const {
  std::string out;
  out.reserve(64);
  pakto::JsonWriter w(out);
  writeHead(w, MessageTypeId, UniqueId);
  w.String(Action);
  w.Raw(',');
  bool ok = writePayload(Payload, w);
  w.Raw(']');
  // w writes into out, so the move has to come after the last write.
  return finish(std::move(out), w, ok);
}

pakto::Result<std::string> CallResult::MarshalJSON() const {
  std::string out;
  out.reserve(64);
  pakto::JsonWriter w(out);
  writeHead(w, MessageTypeId, UniqueId);
  bool ok = writePayload(Payload, w);
  w.Raw(']');
  return finish(std::move(out), w, ok);
}

pakto::Result<std::string> CallError::MarshalJSON() const {
  std::string out;
  out.reserve(64);
  pakto::JsonWriter w(out);
  writeHead(w, MessageTypeId, UniqueId);
  w.String(ErrorCode);
  w.Raw(',');
  w.String(ErrorDescription);
  w.Raw(',');
  bool ok = true;
  // Null details are written as an empty object, which keeps the array at five elements, as in
  // [4,"17",code,"",{}].
  if (ErrorDetails.is_null()) {
    w.Raw("{}");
  } else {
    ok = w.Any(ErrorDetails);
  }
  w.Raw(']');
  return finish(std::move(out), w, ok);
}

}  // namespace paktoj
