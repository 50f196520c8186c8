#pragma once
// The endpoint of the frame layer: received text to typed messages, typed messages
// to frames, every frame validated against the rules of its records.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "records/error.h"
#include "records/feature.h"
#include "rpc/message.h"

namespace paktoj {

// A received frame decoded into generic JSON values.
using RawMessage = nlohmann::json::array_t;

// Decodes received text into a generic list; text that is not a JSON array fails
// with the decoder's error. Bounded: nesting deeper than pakto::kMaxJsonDepth fails.
pakto::Result<RawMessage> ParseRawJsonMessage(std::string_view data);

// What the parser asks of the client's pending-request record.
class PendingRequestLookup {
 public:
  virtual ~PendingRequestLookup() = default;
  // The request sent under this unique id, when it is the one pending.
  virtual std::optional<std::shared_ptr<const pakto::Request>> GetPendingRequest(const std::string& uniqueId) = 0;
};

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::vector<pakto::Profile> profiles, pakto::Dialect dialect = pakto::DialectUnknown)
      : Profiles(std::move(profiles)), dialect_(dialect) {}
  virtual ~Endpoint() = default;

  // Looked up in order; the first profile holding an action wins.
  std::vector<pakto::Profile> Profiles;

  pakto::Dialect Dialect() const { return dialect_; }
  void SetDialect(pakto::Dialect d) { dialect_ = d; }

  void AddProfile(pakto::Profile p) { Profiles.push_back(std::move(p)); }
  const pakto::Profile* GetProfile(std::string_view name) const;
  const pakto::Profile* GetProfileForFeature(std::string_view action) const;

  // A received frame to a message. No message and no error: a result or error frame
  // for a call that is not pending, dropped. The error is always a protocol Error;
  // its MessageId is empty when no call error can be sent back.
  tl::expected<std::unique_ptr<Message>, pakto::Error> ParseMessage(const RawMessage& frame,
                                                                    PendingRequestLookup& pending) const;

  // Failures: a plain text for an action outside every profile, or the raw
  // validation failures of the call.
  pakto::Result<Call> CreateCall(std::shared_ptr<const pakto::Request> request) const;
  // Failures: a NotSupported Error for an action outside every profile, or the raw
  // validation failures.
  pakto::Result<CallResult> CreateCallResult(std::shared_ptr<const pakto::Response> confirmation,
                                             const std::string& uniqueId) const;
  // Failures: the raw validation failures (invalid code, empty or too long id).
  pakto::Result<CallError> CreateCallError(const std::string& uniqueId, pakto::ErrorCode code,
                                           std::string description, nlohmann::json details = nullptr) const;

 private:
  pakto::Dialect dialect_ = pakto::DialectUnknown;
};

// The code for a formation violation in the endpoint's dialect. Any dialect but 1 is
// a programming error that stops the process.
pakto::ErrorCode FormatErrorType(const Endpoint& endpoint);

// The generic decoder of payloads: a new record of the type, filled leniently.
pakto::Result<std::shared_ptr<pakto::Record>> DecodePayload(const nlohmann::json& raw, const pakto::RecordType& type);

// A JSON value as the parse errors print it: numbers in shortest form, texts
// unquoted, null as <nil>, arrays and objects as compact JSON.
std::string PlainText(const nlohmann::json& v);

}  // namespace paktoj
