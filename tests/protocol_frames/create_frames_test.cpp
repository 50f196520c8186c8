// Building and writing frames: CreateCall, CreateCallResult, CreateCallError, the
// message ids, the protocol Error and the profile lookups.
#include <gtest/gtest.h>

#include <charconv>
#include <set>

#include "frames_helpers.h"
#include "messages/core/core.h"
#include "messages/remotetrigger/remotetrigger.h"
#include "rpc/message_id.h"
#include "rpc/validation.h"

namespace {

using namespace pakto10;
using frames_test::GatewayEndpoint;

// Replaces the id source for each test, so that frames can be compared with exact text. The source
// is set through a free function and is not tied to the fixture object, which is why TearDown must
// undo it.
class FixedIds : public ::testing::Test {
 protected:
  void SetUp() override {
    paktoj::SetMessageIdGenerator([] { return std::string("42"); });
  }
  // Passing nullptr brings back the default source. If the fixed one stayed, the MessageId test
  // below would collect one distinct id instead of more than 190.
  void TearDown() override { paktoj::SetMessageIdGenerator(nullptr); }
};

// Seconds and nanoseconds are added before the conversion to TimePoint, so a fraction reaches the
// timestamp and any cut happens in the writing.
types::DateTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return types::DateTime(types::DateTime::TimePoint(std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

TEST_F(FixedIds, FramesAreWrittenAsCompactArrays) {
  auto endpoint = GatewayEndpoint();
  // A call takes its id from the generator, whereas results and errors are given theirs by the
  // caller.
  auto call = endpoint.CreateCall(std::make_shared<core::HeartbeatRequest>());
  ASSERT_TRUE(call.has_value()) << call.error().Text();
  // The leading number tells the frames apart: 2 is a call with id, feature name and payload, 3 a
  // result with id and payload, and 4 an error with id, code, description and details.
  EXPECT_EQ(*call->MarshalJSON(), R"([2,"42","Heartbeat",{}])");

  auto conf = std::make_shared<core::HeartbeatConfirmation>();
  conf->CurrentTime = at(1772694249, 999999999);  // the fraction is truncated
  auto result = endpoint.CreateCallResult(conf, "42");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(*result->MarshalJSON(), R"([3,"42",{"currentTime":"2026-03-05T07:04:09Z"}])");

  // No details are passed, so the last element is written as an empty object. The description gets
  // the same HTML escaping as payload texts.
  auto error = endpoint.CreateCallError("42", pakto::GenericError, "<b>bad</b> & co");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error->MarshalJSON(), R"([4,"42","GenericError","\u003cb\u003ebad\u003c/b\u003e \u0026 co",{}])");

  auto detailed = endpoint.CreateCallError("42", pakto::NotSupported, "", nlohmann::json{{"x", 1}});
  ASSERT_TRUE(detailed.has_value());
  EXPECT_EQ(*detailed->MarshalJSON(), R"([4,"42","NotSupported","",{"x":1}])");

  // This result is built directly and has no payload; null holds the payload's place, so the array
  // still has three elements.
  paktoj::CallResult absent;
  absent.UniqueId = "9";
  EXPECT_EQ(*absent.MarshalJSON(), R"([3,"9",null])");
}

TEST_F(FixedIds, CreateCallRefusesUnsupportedActionsAndInvalidRequests) {
  // This endpoint knows only the remote trigger profile, so it has no feature that matches
  // Heartbeat.
  paktoj::Endpoint triggerOnly({remotetrigger::Profile()}, pakto::DialectV10);
  auto unsupported = triggerOnly.CreateCall(std::make_shared<core::HeartbeatRequest>());
  ASSERT_FALSE(unsupported.has_value());
  // A refused call gives a plain failure without a code, unlike CreateCallResult in the next test,
  // which gives a protocol Error.
  EXPECT_TRUE(unsupported.error().IsPlain());
  EXPECT_EQ(unsupported.error().Text(), "Couldn't create Call for unsupported action Heartbeat");

  auto req = std::make_shared<core::StatusNotificationRequest>();
  req->ServiceId = "scale-1";
  req->ErrorCode = core::QelvoGatewayErrorCodeNoError;
  req->Status = "Busy";
  auto invalid = GatewayEndpoint().CreateCall(req);
  ASSERT_FALSE(invalid.has_value());
  const auto* failures = invalid.error().AsValidationErrors();
  ASSERT_NE(failures, nullptr);
  // The payload is validated as part of its frame, so the key starts with Call.Payload and not
  // with the request's own type name.
  EXPECT_EQ(failures->Text(),
            "Key: 'Call.Payload.Status' Error:Field validation for 'Status' failed on the 'qelvoGatewayStatus' tag");
}

TEST_F(FixedIds, CreateCallResultRefusesUnsupportedActionsAndInvalidConfirmations) {
  paktoj::Endpoint coreOnly({core::Profile()}, pakto::DialectV10);
  auto trigger = std::make_shared<remotetrigger::TriggerMessageConfirmation>();
  trigger->Status = remotetrigger::TriggerMessageStatusAccepted;
  auto unsupported = coreOnly.CreateCallResult(trigger, "17");
  ASSERT_FALSE(unsupported.has_value());
  // An unsupported result is refused with a protocol Error that carries a code and the id passed
  // in, here 17.
  const auto* e = unsupported.error().AsError();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "NotSupported");
  EXPECT_EQ(e->Description, "couldn't create Call Result for unsupported action TriggerMessage");
  EXPECT_EQ(e->MessageId, "17");

  auto done = std::make_shared<core::CaptureProcessConfirmation>();
  done->Status = "Done";
  auto invalid = GatewayEndpoint().CreateCallResult(done, "17");
  ASSERT_FALSE(invalid.has_value());
  ASSERT_NE(invalid.error().AsValidationErrors(), nullptr);
  // This conversion turns the failures into a protocol Error for the given id. The failed
  // captureProcessStatus rule maps to GenericError, and the failure text becomes the description.
  auto mapped = paktoj::errorFromValidation(*invalid.error().AsValidationErrors(), "17", "CaptureProcess");
  EXPECT_EQ(mapped.Code, "GenericError");
  EXPECT_EQ(mapped.Description,
            "Key: 'CallResult.Payload.Status' Error:Field validation for 'Status' failed on the "
            "'captureProcessStatus' tag");
  EXPECT_EQ(mapped.MessageId, "17");
}

TEST_F(FixedIds, CreateCallErrorValidatesCodeAndUniqueId) {
  auto endpoint = GatewayEndpoint();
  struct Case {
    std::string id;
    std::string code;
    std::string tag;
  };
  // Each row breaks one rule. Unknown and blank codes both fail errorCode, a blank id fails
  // required, and an id of 37 characters fails max; the loop further down shows that 36 pass.
  const Case cases[] = {
      {"1", "Nope", "errorCode"},
      {"1", "", "errorCode"},
      {"", "GenericError", "required"},
      {std::string(37, '1'), "GenericError", "max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + "/" + c.code);
    auto r = endpoint.CreateCallError(c.id, c.code, "x");
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().AsValidationErrors(), nullptr);
    EXPECT_EQ(r.error().AsValidationErrors()->Failures.at(0).Tag, c.tag);
  }
  // Each code must pass both the direct check and the creation of a frame, here with an id of the
  // full 36 characters and a blank description.
  for (const char* code : {"GenericError", "NotSupported", "InternalError", "ProtocolError", "SecurityError",
                           "NotImplemented", "FormationViolation", "MessageTypeNotSupported",
                           "TypeConstraintViolation", "PropertyConstraintViolation",
                           "OccurrenceConstraintViolation"}) {
    EXPECT_TRUE(paktoj::IsErrorCodeValid(code)) << code;
    EXPECT_TRUE(endpoint.CreateCallError(std::string(36, '1'), code, "").has_value()) << code;
  }
  // Codes are matched with regard to case.
  EXPECT_FALSE(paktoj::IsErrorCodeValid("genericerror"));
}

TEST(MessageId, DefaultIdsAreDecimalUnsigned32BitNumbers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = paktoj::NewMessageId();
    ASSERT_GE(id.size(), 1u);
    // The largest unsigned 32-bit number, 4294967295, has ten digits.
    ASSERT_LE(id.size(), 10u);
    std::uint32_t v = 0;
    // Both conditions are needed: from_chars reports overflow through ec, but stops without error
    // at trailing characters, which only the end pointer reveals.
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    EXPECT_TRUE(ec == std::errc() && p == id.data() + id.size()) << id;
    // Writing the number back catches leading zeros, which from_chars accepts.
    EXPECT_EQ(std::to_string(v), id);
    seen.insert(id);
  }
  // Up to nine repeats in 200 ids are tolerated, so the test does not demand strict uniqueness.
  EXPECT_GT(seen.size(), 190u);
}

TEST(ProtocolError, TextNamesIdCodeAndDescription) {
  auto e = pakto::NewError(pakto::NotSupported, "Unsupported feature Foo", "17");
  EXPECT_EQ(e.Text(), "pakto message (17): NotSupported - Unsupported feature Foo");
  // Wrapping the error in a Failure must leave its text unchanged.
  EXPECT_EQ(pakto::Failure(e).Text(), e.Text());
}

TEST(Profiles, LookupsFindFeaturesAndWalkProfilesInOrder) {
  auto coreFirst = std::make_shared<core::HeartbeatFeature>();
  pakto::Profile a = pakto::NewProfile("A", {coreFirst, std::make_shared<core::ResetFeature>()});
  pakto::Profile b = pakto::NewProfile("B", {std::make_shared<core::ResetFeature>()});
  paktoj::Endpoint endpoint({a, b}, pakto::DialectV10);
  // Reset is in both profiles, so the lookup must return A, the first in the endpoint's list.
  EXPECT_EQ(endpoint.GetProfileForFeature("Reset")->Name, "A");
  EXPECT_EQ(endpoint.GetProfileForFeature("Nope"), nullptr);
  EXPECT_EQ(endpoint.GetProfile("B")->Name, "B");

  pakto::Profile empty = pakto::NewProfile("Empty", {});
  EXPECT_FALSE(empty.SupportsFeature("Heartbeat"));
  auto parsed = empty.ParseRequest("Heartbeat", nlohmann::json::object(), paktoj::DecodePayload);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Text(), "Feature Heartbeat not found");

  // a later feature with the same name replaces the earlier one
  auto replacement = std::make_shared<core::HeartbeatFeature>();
  pakto::Profile twice = pakto::NewProfile("Twice", {coreFirst, replacement});
  EXPECT_EQ(twice.Features.size(), 1u);
  // Both features report the name Heartbeat, so comparing names could not tell which one was kept;
  // the pointers can.
  EXPECT_EQ(twice.GetFeature("Heartbeat"), replacement.get());

  auto req = a.ParseRequest("Reset", nlohmann::json{{"type", "Soft"}}, paktoj::DecodePayload);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(dynamic_cast<const core::ResetRequest&>(**req).Type, "Soft");
  // A number where text is expected fails in decoding. The error path uses the JSON name status,
  // unlike validation keys, which use the member name.
  auto conf = a.ParseResponse("Reset", nlohmann::json{{"status", 5}}, paktoj::DecodePayload);
  ASSERT_FALSE(conf.has_value());
  EXPECT_NE(conf.error().Text().find("ResetConfirmation.status"), std::string::npos) << conf.error().Text();
}

TEST(Dialect, FormationViolationCodeOnlyForTheKnownDialect) {
  EXPECT_EQ(paktoj::FormatErrorType(GatewayEndpoint()), "FormationViolation");
  paktoj::Endpoint unknown;
  // A default endpoint has dialect 0. EXPECT_DEATH runs the call in a child process, so its end
  // does not stop the test run, and matches the message on standard error.
  EXPECT_DEATH(paktoj::FormatErrorType(unknown), "invalid dialect: 0");
}

}  // namespace
