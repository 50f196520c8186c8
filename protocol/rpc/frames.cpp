/*
 * Turns received JSON text into typed messages and builds outgoing ones, checking each against its
 * record rules. ParseRawJsonMessage yields the generic array; ParseMessage then checks its leading
 * elements, branches on the type id and lets a profile decode the payload through DecodePayload. A
 * result or error frame is matched against the pending request, which also tells which response
 * type to expect. The Create methods start from records the caller already has and end in the same
 * validation. Parse failures travel as return values, and exceptions caught on the way become
 * errors as well.
 */
#include "rpc/frames.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "records/json_writer.h"
#include "rpc/logger.h"
#include "rpc/message_id.h"
#include "rpc/validation.h"

namespace paktoj {

namespace {

using json = nlohmann::json;

// Builds the DOM like the library's own parser, but stops at a nesting limit and
// at numbers a double cannot hold, and reports errors instead of throwing.
class BoundedDomParser {
 public:
  explicit BoundedDomParser(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& text) {
    if (!std::isfinite(v)) return fail(fmt::format("number {} out of range", text));
    return dom_.number_float(v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // Depth is counted before the DOM sees the container and is shared by objects and arrays:
  // [{"a":[]}] reaches 3. A container at exactly kMaxJsonDepth is accepted, the next inner one
  // stops the parse. The end handlers must decrement, or siblings would add up as if nested.
  bool start_object(std::size_t n) { return ++depth_ > pakto::kMaxJsonDepth ? tooDeep() : dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ > pakto::kMaxJsonDepth ? tooDeep() : dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // drop the "[json.exception.parse_error.101] " tag
    if (!what.empty() && what[0] == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

  const std::string& Error() const { return error_; }

 private:
  bool fail(std::string text) {
    // Only the first error is kept, since it names the cause; the false result tells sax_parse to
    // stop.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }
  bool tooDeep() { return fail(fmt::format("JSON nested deeper than {} levels", pakto::kMaxJsonDepth)); }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int depth_ = 0;
  std::string error_;
};

pakto::Error formationViolation(std::string description, std::string messageId) {
  return pakto::NewError(pakto::FormationViolation, std::move(description), std::move(messageId));
}

// The type id with its fraction dropped, saturated at the ends of the range.
long long typeIdOf(const json& v) {
  // The fraction goes before the switch in ParseMessage sees the id, so 2.9 counts as 2 and is
  // handled as a CALL.
  double d = std::trunc(v.get<double>());
  // The bound is 2^63, the first double above the long long range; casting it or anything beyond
  // would be undefined, so such ids saturate and fall to the default case.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<long long>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

const pakto::RecordParser& payloadParser() {
  static const pakto::RecordParser p = DecodePayload;
  return p;
}

}  // namespace

pakto::Result<RawMessage> ParseRawJsonMessage(std::string_view data) {
  try {
    json root;
    BoundedDomParser sax(root);
    // The last argument makes the parse strict: text after the first JSON value is an error, so
    // [1] [2] fails.
    bool ok = json::sax_parse(data.begin(), data.end(), &sax, json::input_format_t::json, true);
    if (!ok || !sax.Error().empty()) {
      return pakto::Fail(pakto::Failure(sax.Error().empty() ? std::string("invalid JSON") : sax.Error()));
    }
    if (!root.is_array()) {
      return pakto::Fail(pakto::Failure(fmt::format("cannot decode {} into a message array", root.type_name())));
    }
    // Moves the array out of the local root, which saves a deep copy of the whole frame.
    return std::move(root.get_ref<json::array_t&>());
  } catch (const std::exception& e) {
    return pakto::Fail(pakto::Failure(fmt::format("parse message: {}", e.what())));
  }
}

std::string PlainText(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "<nil>";
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    default: {
      std::string out;
      pakto::JsonWriter w(out);
      if (!w.Any(v)) return "?";
      return out;
    }
  }
}

pakto::Result<std::shared_ptr<pakto::Record>> DecodePayload(const json& raw, const pakto::RecordType& type) {
  auto rec = type.New();
  if (!rec) return pakto::Fail(pakto::Failure(fmt::format("{} is not a payload record", type.Name())));
  auto decoded = pakto::DecodeRecord(type, type.Self(*rec), raw);
  // On a decode failure rec goes out of scope here, so a half-filled record does not reach the
  // caller.
  if (!decoded) return pakto::Fail(pakto::Failure(std::move(decoded.error())));
  return rec;
}

const pakto::Profile* Endpoint::GetProfile(std::string_view name) const {
  for (const auto& p : Profiles) {
    // The pointer refers to an element of Profiles and can dangle once AddProfile makes the vector
    // grow; use it at once rather than keep it.
    if (p.Name == name) return &p;
  }
  return nullptr;
}

const pakto::Profile* Endpoint::GetProfileForFeature(std::string_view action) const {
  for (const auto& p : Profiles) {
    if (p.SupportsFeature(action)) return &p;
  }
  return nullptr;
}

tl::expected<std::unique_ptr<Message>, pakto::Error> Endpoint::ParseMessage(const RawMessage& frame,
                                                                            PendingRequestLookup& pending) const {
  using Out = tl::expected<std::unique_ptr<Message>, pakto::Error>;
  auto fail = [](pakto::Error e) -> Out { return tl::unexpected(std::move(e)); };
  try {
    // Three is the length of the shortest form, a call result; the CALL and CALL_ERROR branches
    // check for their fourth element themselves. Until the id at index 1 has been checked, errors
    // carry an empty id.
    if (frame.size() < 3) return fail(formationViolation("Invalid message. Expected array length >= 3", ""));
    if (!frame[0].is_number()) {
      return fail(formationViolation(
          fmt::format("Invalid element {} at 0, expected message type (int)", PlainText(frame[0])), ""));
    }
    if (!frame[1].is_string()) {
      return fail(formationViolation(
          fmt::format("Invalid element {} at 1, expected unique ID (string)", PlainText(frame[1])), ""));
    }
    const std::string& uniqueId = frame[1].get_ref<const std::string&>();
    if (uniqueId.empty()) return fail(formationViolation("Invalid unique ID, cannot be empty", ""));

    long long typeId = typeIdOf(frame[0]);
    switch (typeId) {
      case CALL: {
        if (frame.size() != 4) {
          return fail(formationViolation("Invalid Call message. Expected array length 4", uniqueId));
        }
        if (!frame[2].is_string()) {
          return fail(formationViolation(
              fmt::format("Invalid element {} at 2, expected action (string)", PlainText(frame[2])), uniqueId));
        }
        const std::string& action = frame[2].get_ref<const std::string&>();
        const pakto::Profile* profile = GetProfileForFeature(action);
        if (profile == nullptr) {
          return fail(pakto::NewError(pakto::NotSupported, fmt::format("Unsupported feature {}", action), uniqueId));
        }
        auto request = profile->ParseRequest(action, frame[3], payloadParser());
        if (!request) return fail(formationViolation(request.error().Text(), uniqueId));

        auto call = std::make_unique<Call>();
        call->UniqueId = uniqueId;
        call->Action = action;
        call->Payload = std::move(*request);
        // Limits such as the id's max=36 are enforced after the message is built: a 40-character
        // id passes the checks above and fails here.
        auto errs = pakto::Validate(*call);
        if (!errs.Empty()) return fail(errorFromValidation(errs, uniqueId, action));
        return call;
      }
      case CALL_RESULT: {
        // A result frame holds no action name, so the pending request supplies it and with it the
        // response type. A late or unknown answer returns nullptr, which callers must tell apart
        // from both an error and a message.
        auto request = pending.GetPendingRequest(uniqueId);
        if (!request || !*request) {
          Log()->Infof("No previous request {} sent. Discarding response message", uniqueId);
          return nullptr;
        }
        std::string feature((*request)->GetFeatureName());
        const pakto::Profile* profile = GetProfileForFeature(feature);
        if (profile == nullptr) {
          return fail(pakto::NewError(pakto::NotSupported, fmt::format("Unsupported feature {}", feature), uniqueId));
        }
        auto confirmation = profile->ParseResponse(feature, frame[2], payloadParser());
        if (!confirmation) return fail(formationViolation(confirmation.error().Text(), uniqueId));

        auto result = std::make_unique<CallResult>();
        result->UniqueId = uniqueId;
        result->Payload = std::move(*confirmation);
        auto errs = pakto::Validate(*result);
        if (!errs.Empty()) return fail(errorFromValidation(errs, uniqueId, feature));
        return result;
      }
      case CALL_ERROR: {
        // The lookup comes before the length check, so even a malformed error frame is dropped
        // with a log line, not reported as a violation, when its id is not pending.
        auto request = pending.GetPendingRequest(uniqueId);
        if (!request || !*request) {
          Log()->Infof("No previous request {} sent. Discarding error message", uniqueId);
          return nullptr;
        }
        if (frame.size() < 4) {
          return fail(formationViolation("Invalid Call Error message. Expected array length >= 4", uniqueId));
        }
        if (!frame[2].is_string()) {
          return fail(formationViolation(
              fmt::format("Invalid element {} at 2, expected rawErrorCode (string)", PlainText(frame[2])),
              uniqueId));
        }
        auto callError = std::make_unique<CallError>();
        callError->UniqueId = uniqueId;
        callError->ErrorCode = frame[2].get_ref<const std::string&>();
        // A description that is not a string is left empty rather than rejected, and the details
        // are optional: a four-element frame leaves ErrorDetails null.
        if (frame[3].is_string()) callError->ErrorDescription = frame[3].get_ref<const std::string&>();
        if (frame.size() >= 5) callError->ErrorDetails = frame[4];
        auto errs = pakto::Validate(*callError);
        if (!errs.Empty()) return fail(errorFromValidation(errs, uniqueId, ""));
        return callError;
      }
      default:
        return fail(pakto::NewError(pakto::MessageTypeNotSupported, fmt::format("Invalid message type ID {}", typeId),
                                    uniqueId));
    }
  } catch (const std::exception& e) {
    // uniqueId lives inside the try block and may not have been read yet, so this error has an
    // empty message id.
    return fail(pakto::NewError(pakto::InternalError, fmt::format("parse message: {}", e.what()), ""));
  }
}

pakto::Result<Call> Endpoint::CreateCall(std::shared_ptr<const pakto::Request> request) const {
  if (!request) return pakto::Fail(pakto::Failure(std::string("Couldn't create Call without a request")));
  std::string_view action = request->GetFeatureName();
  if (GetProfileForFeature(action) == nullptr) {
    return pakto::Fail(pakto::Failure(fmt::format("Couldn't create Call for unsupported action {}", action)));
  }
  Call call;
  // The id is drawn after the profile check, so an unsupported action uses none up. It must still
  // pass the validation below, so a custom generator returning more than 36 characters makes the
  // call fail.
  call.UniqueId = NewMessageId();
  call.Action = std::string(action);
  call.Payload = std::move(request);
  auto errs = pakto::Validate(call);
  if (!errs.Empty()) return pakto::Fail(std::move(errs));
  return call;
}

pakto::Result<CallResult> Endpoint::CreateCallResult(std::shared_ptr<const pakto::Response> confirmation,
                                                     const std::string& uniqueId) const {
  // The null check must stay first, as the action is read from the confirmation itself; it yields
  // a GenericError under the given id.
  if (!confirmation) {
    return pakto::Fail(pakto::NewError(pakto::GenericError,
                                       fmt::format("empty confirmation to request {}", uniqueId), uniqueId));
  }
  std::string_view action = confirmation->GetFeatureName();
  if (GetProfileForFeature(action) == nullptr) {
    return pakto::Fail(pakto::NewError(
        pakto::NotSupported, fmt::format("couldn't create Call Result for unsupported action {}", action), uniqueId));
  }
  CallResult result;
  result.UniqueId = uniqueId;
  result.Payload = std::move(confirmation);
  auto errs = pakto::Validate(result);
  if (!errs.Empty()) return pakto::Fail(std::move(errs));
  return result;
}

pakto::Result<CallError> Endpoint::CreateCallError(const std::string& uniqueId, pakto::ErrorCode code,
                                                   std::string description, nlohmann::json details) const {
  // No profile is consulted, because a call error has no action; the descriptor's rules on the
  // code and the id are what can reject it.
  CallError e;
  e.UniqueId = uniqueId;
  e.ErrorCode = std::move(code);
  e.ErrorDescription = std::move(description);
  e.ErrorDetails = std::move(details);
  auto errs = pakto::Validate(e);
  if (!errs.Empty()) return pakto::Fail(std::move(errs));
  return e;
}

pakto::ErrorCode FormatErrorType(const Endpoint& endpoint) {
  if (endpoint.Dialect() == pakto::DialectV10) return pakto::FormationViolation;
  // A default-built endpoint has DialectUnknown and ends here, so set the dialect before calling.
  std::fprintf(stderr, "invalid dialect: %d\n", endpoint.Dialect());
  std::abort();
}

}  // namespace paktoj
