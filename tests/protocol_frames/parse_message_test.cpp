// Received text through ParseRawJsonMessage and ParseMessage: every check in its
// order with its code, description and message id, and the messages that pass.
#include <gtest/gtest.h>

#include <string>

#include "frames_helpers.h"
#include "messages/core/core.h"
#include "messages/firmware/firmware.h"
#include "messages/remotetrigger/remotetrigger.h"

namespace {

using frames_test::FakePending;
using frames_test::GatewayEndpoint;
using frames_test::LogCapture;

struct Outcome {
  std::unique_ptr<paktoj::Message> message;
  std::optional<pakto::Error> error;
};

Outcome parse(const std::string& text, paktoj::PendingRequestLookup& pending) {
  auto raw = paktoj::ParseRawJsonMessage(text);
  EXPECT_TRUE(raw.has_value()) << text << ": " << (raw ? "" : raw.error().Text());
  if (!raw) return {};
  auto endpoint = GatewayEndpoint();
  auto m = endpoint.ParseMessage(*raw, pending);
  if (!m) return {nullptr, m.error()};
  return {std::move(*m), std::nullopt};
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ErrorCase {
  const char* name;
  std::string frame;
  std::string code;
  std::string description;
  std::string messageId;
};

// A call result or error is parsed only for the pending call "5", a heartbeat.
std::shared_ptr<const pakto::Request> pendingHeartbeat() {
  return std::make_shared<pakto10::core::HeartbeatRequest>();
}

TEST(ParseMessage, RefusesFramesWithTheSpecifiedCodeDescriptionAndId) {
  const std::string id40 = repeat("x", 40);
  const std::string action40 = repeat("A", 40);
  const std::vector<ErrorCase> cases = {
      {"too short", R"([9,"7"])", "FormationViolation", "Invalid message. Expected array length >= 3", ""},
      {"type id is a text", R"(["2","1","Heartbeat",{}])", "FormationViolation",
       "Invalid element 2 at 0, expected message type (int)", ""},
      {"type id is null", R"([null,"1","Heartbeat",{}])", "FormationViolation",
       "Invalid element <nil> at 0, expected message type (int)", ""},
      {"unique id is a number", R"([2,7.5,"Heartbeat",{}])", "FormationViolation",
       "Invalid element 7.5 at 1, expected unique ID (string)", ""},
      {"unique id empty", R"([2,"","Heartbeat",{}])", "FormationViolation", "Invalid unique ID, cannot be empty", ""},
      {"unknown type id", R"([5,"7",{}])", "MessageTypeNotSupported", "Invalid message type ID 5", "7"},
      {"type id fraction dropped before the check", R"([1.9,"7",{}])", "MessageTypeNotSupported",
       "Invalid message type ID 1", "7"},
      {"huge type id", R"([1e300,"7",{}])", "MessageTypeNotSupported", "Invalid message type ID 9223372036854775807",
       "7"},
      {"call with three elements", R"([2,"1","Heartbeat"])", "FormationViolation",
       "Invalid Call message. Expected array length 4", "1"},
      {"call with five elements", R"([2,"1","Heartbeat",{},5])", "FormationViolation",
       "Invalid Call message. Expected array length 4", "1"},
      {"action is a number", R"([2,"7",5,{}])", "FormationViolation",
       "Invalid element 5 at 2, expected action (string)", "7"},
      {"unknown action", R"([2,"7","Foo",{}])", "NotSupported", "Unsupported feature Foo", "7"},
      {"over-long unknown action ends before any length rule", "[2,\"7\",\"" + action40 + "\",{}]", "NotSupported",
       "Unsupported feature " + action40, "7"},
      {"over-long unique id", "[2,\"" + id40 + "\",\"Heartbeat\",{}]", "PropertyConstraintViolation",
       "Field Call.UniqueId must be maximum 36, but was 40 for feature Heartbeat", id40},
      {"missing required member", R"([2,"7","CaptureProcess",{}])", "OccurrenceConstraintViolation",
       "Field Call.Payload.ServiceId required but not found for feature CaptureProcess", "7"},
      {"null payload decodes into an empty record", R"([2,"7","CaptureProcess",null])",
       "OccurrenceConstraintViolation",
       "Field Call.Payload.ServiceId required but not found for feature CaptureProcess", "7"},
      {"text over its maximum", "[2,\"7\",\"CaptureProcess\",{\"serviceId\":\"" + id40 + "\"}]",
       "PropertyConstraintViolation",
       "Field Call.Payload.ServiceId must be maximum 36, but was 40 for feature CaptureProcess", "7"},
      {"value of 501 characters", "[2,\"7\",\"ChangeConfiguration\",{\"key\":\"k\",\"value\":\"" + repeat("v", 501) + "\"}]",
       "PropertyConstraintViolation",
       "Field Call.Payload.Value must be maximum 500, but was 501 for feature ChangeConfiguration", "7"},
      {"multi-byte value prints its byte length",
       "[2,\"7\",\"ChangeConfiguration\",{\"key\":\"k\",\"value\":\"" + repeat("\xC3\xA9", 501) + "\"}]",
       "PropertyConstraintViolation",
       "Field Call.Payload.Value must be maximum 500, but was 1002 for feature ChangeConfiguration", "7"},
      {"empty required value", R"([2,"7","ChangeConfiguration",{"key":"k","value":""}])",
       "OccurrenceConstraintViolation",
       "Field Call.Payload.Value required but not found for feature ChangeConfiguration", "7"},
      {"duplicate configuration keys", R"([2,"7","GetConfiguration",{"key":["a","a"]}])", "GenericError",
       "Key: 'Call.Payload.Key' Error:Field validation for 'Key' failed on the 'unique' tag", "7"},
      {"element over its maximum", "[2,\"7\",\"GetConfiguration\",{\"key\":[\"a\",\"" + repeat("k", 51) + "\"]}]",
       "PropertyConstraintViolation",
       "Field Call.Payload.Key[1] must be maximum 50, but was 51 for feature GetConfiguration", "7"},
      {"enumeration compares letter case", R"([2,"7","Reset",{"type":"hard"}])", "GenericError",
       "Key: 'Call.Payload.Type' Error:Field validation for 'Type' failed on the 'resetType16' tag", "7"},
      {"negative optional number", R"([2,"7","TriggerMessage",{"requestedMessage":"Heartbeat","connectorId":-1}])",
       "PropertyConstraintViolation", "Field Call.Payload.ConnectorId must be >= 0, but was -1 for feature TriggerMessage",
       "7"},
      {"invalid location", R"([2,"7","UpdateFirmware",{"location":"fw.bin","retrieveDate":"2026-03-05T07:04:09Z"}])",
       "GenericError", "Key: 'Call.Payload.Location' Error:Field validation for 'Location' failed on the 'uri' tag", "7"},
      {"missing timestamp", R"([2,"7","UpdateFirmware",{"location":"ftp://h/fw.bin"}])",
       "OccurrenceConstraintViolation",
       "Field Call.Payload.RetrieveDate required but not found for feature UpdateFirmware", "7"},
      {"first bound or required failure wins over an earlier enumeration failure",
       R"([2,"7","StatusNotification",{"errorCode":"Bad","status":""}])", "OccurrenceConstraintViolation",
       "Field Call.Payload.Status required but not found for feature StatusNotification", "7"},
      {"only enumeration failures: every line, no feature",
       R"([2,"7","StatusNotification",{"errorCode":"Bad","status":"Busy"}])", "GenericError",
       "Key: 'Call.Payload.ErrorCode' Error:Field validation for 'ErrorCode' failed on the 'qelvoGatewayErrorCode' tag\n"
       "Key: 'Call.Payload.Status' Error:Field validation for 'Status' failed on the 'qelvoGatewayStatus' tag",
       "7"},
      {"nested element path",
       R"([2,"7","MeterValues",{"meterValue":[{"timestamp":"2026-03-05T07:04:09Z","sampledValue":[{"value":""}]}]}])",
       "OccurrenceConstraintViolation",
       "Field Call.Payload.MeterValue[0].SampledValue[0].Value required but not found for feature MeterValues", "7"},
      {"present but empty list passes required and fails min",
       R"([2,"7","MeterValues",{"meterValue":[]}])", "PropertyConstraintViolation",
       "Field Call.Payload.MeterValue must be minimum 1, but was 0 for feature MeterValues", "7"},
      {"unit outside its enumeration in a dived list",
       R"([2,"7","MeterValues",{"meterValue":[{"timestamp":"2026-03-05T07:04:09Z","sampledValue":[{"value":"1","unit":"kg"}]}]}])",
       "GenericError",
       "Key: 'Call.Payload.MeterValue[0].SampledValue[0].Unit' Error:Field validation for 'Unit' failed on the "
       "'unitOfMeasure' tag",
       "7"},
      // call results and call errors for the pending heartbeat "5"
      {"result without its required member", R"([3,"5",{}])", "OccurrenceConstraintViolation",
       "Field CallResult.Payload.CurrentTime required but not found for feature Heartbeat", "5"},
      {"result with the zero time", R"([3,"5",{"currentTime":"0001-01-01T00:00:00Z"}])",
       "OccurrenceConstraintViolation",
       "Field CallResult.Payload.CurrentTime required but not found for feature Heartbeat", "5"},
      {"error frame with four elements missing", R"([4,"5","GenericError"])", "FormationViolation",
       "Invalid Call Error message. Expected array length >= 4", "5"},
      {"error code is a number", R"([4,"5",5,"x"])", "FormationViolation",
       "Invalid element 5 at 2, expected rawErrorCode (string)", "5"},
      {"error code outside the table", R"([4,"5","Nope","x"])", "GenericError",
       "Key: 'CallError.ErrorCode' Error:Field validation for 'ErrorCode' failed on the 'errorCode' tag", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePending pending("5", pendingHeartbeat());
    auto out = parse(c.frame, pending);
    ASSERT_TRUE(out.error.has_value()) << c.frame;
    EXPECT_EQ(out.error->Code, c.code);
    EXPECT_EQ(out.error->Description, c.description);
    EXPECT_EQ(out.error->MessageId, c.messageId);
    EXPECT_EQ(out.message, nullptr);
  }
}

TEST(ParseMessage, DecodingFailuresAreFormationViolationsCarryingTheDecoderText) {
  struct Case {
    std::string frame;
    std::string pendingAction;  // empty: nothing pending
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {R"([2,"7","CaptureProcess",{"serviceId":5}])", "", "serviceId"},
      {R"([2,"7","CaptureProcess","scale-1"])", "", "CaptureProcessRequest"},
      {R"([2,"7","TriggerMessage",{"requestedMessage":"Heartbeat","connectorId":1.5}])", "", "connectorId"},
      {R"([2,"7","TriggerMessage",{"requestedMessage":"Heartbeat","connectorId":2147483648}])", "", "connectorId"},
      {R"([2,"7","CaptureProcess",{"serviceId":"a","datapointIds":"w"}])", "", "datapointIds"},
      {R"([2,"7","MeterValues",{"meterValue":[{"timestamp":7}]}])", "",
       "meterValue[0].timestamp: timestamp not enclosed in double quotes"},
      {R"([3,"5",{"currentTime":12}])", "Heartbeat", "timestamp not enclosed in double quotes"},
      {R"([3,"5",{"currentTime":"2026-13-01T00:00:00Z"}])", "Heartbeat", "currentTime"},
      {R"([3,"5",{"currentTime":true}])", "Heartbeat", "currentTime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    FakePending pending("5", pendingHeartbeat());
    auto out = parse(c.frame, pending);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->Code, "FormationViolation");
    EXPECT_NE(out.error->Description.find(c.mentions), std::string::npos) << out.error->Description;
    EXPECT_EQ(out.error->MessageId, c.frame[1] == '2' ? "7" : "5");
  }
}

TEST(ParseMessage, AcceptsCallsAndDecodesTheirPayloads) {
  FakePending none;
  {
    auto out = parse(R"([2.9,"7","Reset",{"type":"Hard"}])", none);  // the fraction is dropped
    ASSERT_FALSE(out.error) << out.error->Text();
    ASSERT_EQ(out.message->GetMessageTypeId(), paktoj::CALL);
    auto& call = static_cast<paktoj::Call&>(*out.message);
    EXPECT_EQ(call.UniqueId, "7");
    EXPECT_EQ(call.Action, "Reset");
    auto& reset = dynamic_cast<const pakto10::core::ResetRequest&>(*call.Payload);
    EXPECT_EQ(reset.Type, "Hard");
  }
  {
    // member names match regardless of letter case; unknown members are ignored
    auto out = parse(R"([2,"8","CaptureProcess",{"ServiceID":"scale-1","extra":{"x":[1]},"datapointIds":null}])", none);
    ASSERT_FALSE(out.error) << out.error->Text();
    auto& call = static_cast<paktoj::Call&>(*out.message);
    auto& req = dynamic_cast<const pakto10::core::CaptureProcessRequest&>(*call.Payload);
    EXPECT_EQ(req.ServiceId, "scale-1");
    EXPECT_TRUE(req.DatapointIds.empty());
    EXPECT_EQ(*call.MarshalJSON(), R"([2,"8","CaptureProcess",{"serviceId":"scale-1"}])");
  }
  {
    // a present 0 stays present; an integral double is an integer
    auto out = parse(R"([2,"9","TriggerMessage",{"requestedMessage":"StatusNotification","connectorId":0.0}])", none);
    ASSERT_FALSE(out.error) << out.error->Text();
    auto& req = dynamic_cast<const pakto10::remotetrigger::TriggerMessageRequest&>(
        *static_cast<paktoj::Call&>(*out.message).Payload);
    ASSERT_TRUE(req.ConnectorId.has_value());
    EXPECT_EQ(*req.ConnectorId, 0);
  }
  {
    auto out = parse(R"([2,"10","GetConfiguration",{}])", none);
    ASSERT_FALSE(out.error) << out.error->Text();
  }
  {
    auto out = parse(R"([2,"11","UpdateFirmware",{"location":"ftp://u:p@host:21/fw.bin","retrieveDate":"2026-03-05"}])",
                     none);
    ASSERT_FALSE(out.error) << out.error->Text();
  }
}

TEST(ParseMessage, KeyMatchingIsCaseInsensitiveAndTheLaterKeyInOrderWins) {
  FakePending none;
  // "ServiceID" sorts before "serviceId", so the exact spelling is applied last
  auto out = parse(R"([2,"1","CaptureProcess",{"serviceId":"exact","ServiceID":"folded"}])", none);
  ASSERT_FALSE(out.error) << out.error->Text();
  auto& req = dynamic_cast<const pakto10::core::CaptureProcessRequest&>(
      *static_cast<paktoj::Call&>(*out.message).Payload);
  EXPECT_EQ(req.ServiceId, "exact");
  // null leaves the field as another spelling set it
  out = parse(R"([2,"1","CaptureProcess",{"SERVICEID":"kept","serviceId":null}])", none);
  ASSERT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(dynamic_cast<const pakto10::core::CaptureProcessRequest&>(
                *static_cast<paktoj::Call&>(*out.message).Payload)
                .ServiceId,
            "kept");
}

TEST(ParseMessage, AcceptsResultsAndErrorsForThePendingCall) {
  FakePending pending("5", pendingHeartbeat());
  {
    auto out = parse(R"([3,"5",{"currentTime":"2026-03-05T09:04:09+02:00"},"ignored"])", pending);
    ASSERT_FALSE(out.error) << out.error->Text();
    ASSERT_EQ(out.message->GetMessageTypeId(), paktoj::CALL_RESULT);
    auto& result = static_cast<paktoj::CallResult&>(*out.message);
    auto& conf = dynamic_cast<const pakto10::core::HeartbeatConfirmation&>(*result.Payload);
    ASSERT_TRUE(conf.CurrentTime);
    EXPECT_EQ(conf.CurrentTime->FormatTimestamp(), "2026-03-05T07:04:09Z");
    EXPECT_EQ(*result.MarshalJSON(), R"([3,"5",{"currentTime":"2026-03-05T07:04:09Z"}])");
  }
  {
    auto out = parse(R"([4,"5","GenericError","boom"])", pending);
    ASSERT_FALSE(out.error) << out.error->Text();
    auto& e = static_cast<paktoj::CallError&>(*out.message);
    EXPECT_EQ(e.ErrorCode, "GenericError");
    EXPECT_EQ(e.ErrorDescription, "boom");
    EXPECT_TRUE(e.ErrorDetails.is_null());
    EXPECT_EQ(*e.MarshalJSON(), R"([4,"5","GenericError","boom",{}])");
  }
  {
    auto out = parse(R"([4,"5","NotSupported",7,{"a":[1,2]},"ignored"])", pending);
    ASSERT_FALSE(out.error) << out.error->Text();
    auto& e = static_cast<paktoj::CallError&>(*out.message);
    EXPECT_EQ(e.ErrorDescription, "");  // a description that is not a text is dropped
    EXPECT_EQ(*e.MarshalJSON(), R"([4,"5","NotSupported","",{"a":[1,2]}])");
  }
}

TEST(ParseMessage, ConfirmationIsDecodedByThePendingRequestsFeature) {
  FakePending pending("5", std::make_shared<pakto10::core::BootNotificationRequest>());
  auto ok = parse(R"([3,"5",{"currentTime":"2026-03-05T07:04:09Z","interval":0,"status":"Accepted"}])", pending);
  ASSERT_FALSE(ok.error) << ok.error->Text();
  EXPECT_NE(dynamic_cast<const pakto10::core::BootNotificationConfirmation*>(
                static_cast<paktoj::CallResult&>(*ok.message).Payload.get()),
            nullptr);

  auto negative = parse(R"([3,"5",{"currentTime":"2026-03-05T07:04:09Z","interval":-1,"status":"Accepted"}])", pending);
  ASSERT_TRUE(negative.error);
  EXPECT_EQ(negative.error->Description,
            "Field CallResult.Payload.Interval must be >= 0, but was -1 for feature BootNotification");

  auto registered = parse(R"([3,"5",{"currentTime":"2026-03-05T07:04:09Z","interval":5,"status":"Registered"}])",
                          pending);
  ASSERT_TRUE(registered.error);
  EXPECT_EQ(registered.error->Code, "GenericError");
  EXPECT_EQ(registered.error->Description,
            "Key: 'CallResult.Payload.Status' Error:Field validation for 'Status' failed on the "
            "'registrationStatus16' tag");
}

TEST(ParseMessage, DropsResultsAndErrorsForCallsThatAreNotPending) {
  LogCapture log;
  FakePending pending("5", pendingHeartbeat());
  FakePending none;
  for (auto* state : {static_cast<paktoj::PendingRequestLookup*>(&pending),
                      static_cast<paktoj::PendingRequestLookup*>(&none)}) {
    auto result = parse(R"([3,"6",{"currentTime":"2026-03-05T07:04:09Z"}])", *state);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.message, nullptr);
    // dropped before its length is looked at
    auto error = parse(R"([4,"6","GenericError"])", *state);
    EXPECT_FALSE(error.error);
    EXPECT_EQ(error.message, nullptr);
  }
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "info: No previous request 6 sent. Discarding response message");
  EXPECT_EQ(lines[1], "info: No previous request 6 sent. Discarding error message");
}

TEST(ParseRawJsonMessage, RefusesTextThatIsNotABoundedJsonArray) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      R"({"a":1})",
      R"("text")",
      "[1,2",
      "[1,2]x",
      "[1e400]",
      "[\"\xff\"]",
      std::string(300, '[') + std::string(300, ']'),
      std::string(100000, '['),
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text.substr(0, 20));
    auto r = paktoj::ParseRawJsonMessage(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().Text().empty());
  }
  auto nested = paktoj::ParseRawJsonMessage(std::string(200, '[') + std::string(200, ']'));
  EXPECT_TRUE(nested.has_value());
  auto ok = paktoj::ParseRawJsonMessage(R"( [2, "1", "Heartbeat", {}] )");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 4u);
}

}  // namespace
