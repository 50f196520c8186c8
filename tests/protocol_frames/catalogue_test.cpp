// The catalogue: every request and confirmation record encodes with its members in
// declared order, "always" members present and "if set" members left out when empty,
// and decodes back to the same text; the profiles hold their features in order.
#include <gtest/gtest.h>

#include <set>

#include "frames_helpers.h"
#include "messages/core/core.h"
#include "messages/firmware/firmware.h"
#include "messages/remotetrigger/remotetrigger.h"

namespace {

using pakto10::types::DateTime;

// One row ties a feature and a direction to two exact texts. Both are compared byte for byte with
// the encoder's output, so members must stand in declared order and numbers in the spelling the
// encoder writes.
struct RecordCase {
  std::string feature;
  bool request;
  std::string full;   // every member set; decodes and re-encodes unchanged
  std::string empty;  // a new record as written
};

// The list is built on the first call and shared after that. The empty column shows which members
// are always written: a new MeterValues request gives connectorId as 0 and meterValue as null,
// while its unset transactionId is missing. In the full column transactionId is 0 and still
// appears, because being set decides, not being non-zero.
const std::vector<RecordCase>& catalogue() {
  static const std::vector<RecordCase> cases = {
      {"BootNotification", true, R"({"qelvoGatewayModel":"QSR-1","firmwareVersion":"1.2.3"})", "{}"},
      {"BootNotification", false, R"({"currentTime":"2026-03-05T07:04:09Z","interval":60,"status":"Accepted"})",
       R"({"currentTime":null,"interval":0,"status":""})"},
      {"Heartbeat", true, "{}", "{}"},
      {"Heartbeat", false, R"({"currentTime":"2026-03-05T07:04:09Z"})", R"({"currentTime":null})"},
      {"StatusNotification", true,
       R"({"serviceId":"scale-1","errorCode":"ServiceConnectionFailure","info":"no answer","status":"Faulted",)"
       R"("timestamp":"2026-03-05T07:04:09Z","vendorId":"qelvo","vendorErrorCode":"E17"})",
       R"({"serviceId":"","errorCode":"","status":""})"},
      {"StatusNotification", false, "{}", "{}"},
      {"MeterValues", true,
       R"({"connectorId":1,"transactionId":0,"meterValue":[{"timestamp":"2026-03-05T07:04:09Z","sampledValue":)"
       R"([{"value":"12.5","context":"Sample.Periodic","format":"Raw","measurand":"weight","unit":"kWh"}]}]})",
       R"({"connectorId":0,"meterValue":null})"},
      {"MeterValues", false, "{}", "{}"},
      {"DataTransfer", true, R"({"vendorId":"qelvo","messageId":"m1","data":{"a":[1,2.5,"x",null,true],"b":{}}})",
       R"({"vendorId":""})"},
      {"DataTransfer", false, R"({"status":"UnknownVendorId","data":""})", R"({"status":""})"},
      {"CaptureProcess", true, R"({"serviceId":"scale-1","datapointIds":["weight","seqNumber"]})",
       R"({"serviceId":""})"},
      {"CaptureProcess", false,
       R"({"status":"Accepted","processValue":[{"timestamp":"2026-03-05T07:04:09Z","sampledValue":)"
       R"([{"value":"1200","measurand":"weight"},{"value":"17","measurand":"seqNumber"}]}]})",
       R"({"status":"","processValue":null})"},
      {"GetConfiguration", true, R"({"key":["heartbeat_interval","scale-services"]})", "{}"},
      {"GetConfiguration", false,
       R"({"configurationKey":[{"key":"a","readonly":true,"value":""},{"key":"b","readonly":false}],)"
       R"("unknownKey":["c"]})",
       "{}"},
      {"ChangeConfiguration", true, R"({"key":"heartbeat_interval","value":"60"})", R"({"key":"","value":""})"},
      {"ChangeConfiguration", false, R"({"status":"RebootRequired"})", R"({"status":""})"},
      {"ClearCache", true, "{}", "{}"},
      {"ClearCache", false, R"({"status":"Rejected"})", R"({"status":""})"},
      {"Reset", true, R"({"type":"Soft"})", R"({"type":""})"},
      {"Reset", false, R"({"status":"Accepted"})", R"({"status":""})"},
      {"GetDiagnostics", true,
       R"({"location":"ftp://diag.example/up","retries":0,"retryInterval":30,)"
       R"("startTime":"2026-03-05T00:00:00Z","stopTime":"2026-03-05T07:04:09Z"})",
       R"({"location":""})"},
      {"GetDiagnostics", false, R"({"fileName":"diag-2026-03-05.log"})", "{}"},
      {"UpdateFirmware", true,
       R"({"location":"https://fw.example/qsr.bin","retries":3,"retrieveDate":"2026-03-05T07:04:09Z","retryInterval":0})",
       R"({"location":"","retrieveDate":null})"},
      {"UpdateFirmware", false, "{}", "{}"},
      {"DiagnosticsStatusNotification", true, R"({"status":"Uploaded"})", R"({"status":""})"},
      {"DiagnosticsStatusNotification", false, "{}", "{}"},
      {"FirmwareStatusNotification", true, R"({"status":"InstallationFailed"})", R"({"status":""})"},
      {"FirmwareStatusNotification", false, "{}", "{}"},
      {"TriggerMessage", true, R"({"requestedMessage":"StatusNotification","connectorId":0})",
       R"({"requestedMessage":""})"},
      {"TriggerMessage", false, R"({"status":"NotImplemented"})", R"({"status":""})"},
  };
  return cases;
}

// The endpoint is local and gone when this returns, so the reference must point to a record type
// that outlives the endpoint used to find it.
const pakto::RecordType& typeOf(const RecordCase& c) {
  auto endpoint = frames_test::GatewayEndpoint();
  const pakto::Profile* p = endpoint.GetProfileForFeature(c.feature);
  EXPECT_NE(p, nullptr) << c.feature;
  const pakto::Feature* f = p->GetFeature(c.feature);
  return c.request ? f->GetRequestType() : f->GetResponseType();
}

TEST(Catalogue, EveryRecordEncodesDecodesAndValidatesAsDeclared) {
  // Pairs of feature and direction are kept in a set, so a row entered twice counts once in the
  // final tally.
  std::set<std::pair<std::string, bool>> covered;
  for (const auto& c : catalogue()) {
    SCOPED_TRACE(c.feature + (c.request ? " request" : " confirmation"));
    covered.insert({c.feature, c.request});
    const pakto::RecordType& type = typeOf(c);

    // Encoding a record nobody has filled separates the always members, written as blank, zero or
    // null, from those left out.
    auto empty = type.New();
    ASSERT_NE(empty, nullptr);
    auto emptyText = pakto::EncodeRecord(type, type.Self(*empty));
    ASSERT_TRUE(emptyText.has_value());
    EXPECT_EQ(*emptyText, c.empty);

    // Decoding starts from a second new record, so a member that the decoder misses keeps its
    // default and makes the text below differ from the input.
    auto rec = type.New();
    auto decoded = pakto::DecodeRecord(type, type.Self(*rec), nlohmann::json::parse(c.full));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    auto text = pakto::EncodeRecord(type, type.Self(*rec));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.full);
    EXPECT_TRUE(pakto::ValidateRecord(type, type.Self(*rec)).Empty())
        << pakto::ValidateRecord(type, type.Self(*rec)).Text();

    // The row's flag is checked against the object's real base type: a request row must yield a
    // Request. The feature name is then asked of whichever base matched, so a record type attached
    // to the wrong feature fails here.
    const auto* payload = dynamic_cast<const pakto::Request*>(rec.get());
    const auto* conf = dynamic_cast<const pakto::Response*>(rec.get());
    EXPECT_EQ(payload != nullptr, c.request);
    EXPECT_EQ(payload ? payload->GetFeatureName() : conf->GetFeatureName(), c.feature);
  }
  // Each feature needs two rows, request and confirmation. The profiles in the next test hold 10,
  // 4 and 1 features, so 15 features call for 30 pairs; a feature added to a profile without rows
  // here fails this check.
  std::size_t features = 0;
  for (const auto& p : pakto10::Profiles()) features += p.Features.size();
  EXPECT_EQ(covered.size(), features * 2) << "a record of the catalogue has no case";
}

TEST(Catalogue, ProfilesHoldTheirFeatures) {
  // Order is part of the check, as the expectations index the profiles by position.
  auto profiles = pakto10::Profiles();
  ASSERT_EQ(profiles.size(), 3u);
  // Collecting the keys in a sorted set makes the comparison independent of the order of the
  // feature container. On the way it checks that each key equals the name its feature reports.
  auto names = [](const pakto::Profile& p) {
    std::set<std::string> n;
    for (const auto& [k, f] : p.Features) {
      EXPECT_EQ(k, f->GetFeatureName());
      n.insert(k);
    }
    return n;
  };
  EXPECT_EQ(profiles[0].Name, "Core");
  EXPECT_EQ(pakto10::core::ProfileName, std::string("Core"));
  EXPECT_EQ(names(profiles[0]),
            (std::set<std::string>{"BootNotification", "ChangeConfiguration", "ClearCache", "DataTransfer",
                                   "GetConfiguration", "Heartbeat", "MeterValues", "CaptureProcess",
                                   "StatusNotification", "Reset"}));
  EXPECT_EQ(profiles[1].Name, "FirmwareManagement");
  EXPECT_EQ(names(profiles[1]), (std::set<std::string>{"GetDiagnostics", "DiagnosticsStatusNotification",
                                                       "FirmwareStatusNotification", "UpdateFirmware"}));
  EXPECT_EQ(profiles[2].Name, "RemoteTrigger");
  EXPECT_EQ(names(profiles[2]), std::set<std::string>{"TriggerMessage"});
}

TEST(Catalogue, CaptureConfirmationWritesProcessValueAlwaysAndDoesNotValidateIt) {
  pakto10::core::CaptureProcessConfirmation c;
  c.Status = pakto10::core::CaptureProcessStatusAccepted;
  // Only the status is set, so processValue is still unset and is written as null instead of being
  // left out.
  EXPECT_EQ(*pakto::Encode(c), R"({"status":"Accepted","processValue":null})");

  pakto10::types::ProcessValue pv;
  // 1772694249 seconds after the Unix epoch is 2026-03-05T07:04:09Z, the instant in the expected
  // text.
  pv.Timestamp = DateTime(DateTime::TimePoint(std::chrono::seconds(1772694249)));
  // The two samples differ in the optional unit: the first writes it, the second omits it, and the
  // unset context and format appear in neither.
  pv.SampledValue = std::vector<pakto10::types::SampledValue>{{.Value = "1200", .Measurand = "weight", .Unit = "kg"},
                                                             {.Value = "01HV3K", .Measurand = "ulid"}};
  c.ProcessValue = std::vector<pakto10::types::ProcessValue>{pv};
  EXPECT_EQ(*pakto::Encode(c),
            R"({"status":"Accepted","processValue":[{"timestamp":"2026-03-05T07:04:09Z","sampledValue":[)"
            R"({"value":"1200","measurand":"weight","unit":"kg"},{"value":"01HV3K","measurand":"ulid"}]}]})");
  EXPECT_TRUE(pakto::Validate(c).Empty());  // the process values are not dived into

  c.ProcessValue.emplace();  // present but empty
  // A list that is set but empty is written as [], so a reader can tell it from the null of the
  // unset list above.
  EXPECT_EQ(*pakto::Encode(c), R"({"status":"Accepted","processValue":[]})");
}

TEST(Catalogue, StatusNotificationLeavesOutUnsetMembersButKeepsServiceId) {
  pakto10::core::StatusNotificationRequest r;
  r.ErrorCode = pakto10::core::QelvoGatewayErrorCodeNoError;
  r.Status = pakto10::core::QelvoGatewayStatusAvailable;
  // The blank serviceId is written and passes validation, while the unset info, timestamp and
  // vendor members are absent from the text.
  EXPECT_EQ(*pakto::Encode(r), R"({"serviceId":"","errorCode":"NoError","status":"Available"})");
  EXPECT_TRUE(pakto::Validate(r).Empty());
  // The status is held as text, so an unknown word can be assigned freely and is rejected only by
  // validation.
  r.Status = "Busy";
  auto errs = pakto::Validate(r);
  ASSERT_EQ(errs.Failures.size(), 1u);
  // The key uses the C++ names of record and member, Status and not the JSON name status, and the
  // tag names the rule that failed.
  EXPECT_EQ(errs.Text(),
            "Key: 'StatusNotificationRequest.Status' Error:Field validation for 'Status' failed on the "
            "'qelvoGatewayStatus' tag");
}

TEST(Catalogue, TextsAreWrittenWithHtmlCharactersEscaped) {
  pakto10::core::DataTransferRequest r;
  r.VendorId = "<b>Qelvo & Co</b>";
  r.Data = {{"note", "a\"b\\c\n\x01\xe2\x80\xa8"}};
  EXPECT_EQ(*pakto::Encode(r),
            R"({"vendorId":"\u003cb\u003eQelvo \u0026 Co\u003c/b\u003e","data":{"note":"a\"b\\c\n\u0001\u2028"}})");
  r.Data = std::string("\xff ok");  // invalid UTF-8 is replaced, not passed on
  EXPECT_EQ(*pakto::Encode(r), R"({"vendorId":"\u003cb\u003eQelvo \u0026 Co\u003c/b\u003e","data":"\ufffd ok"})");
  // JSON has no spelling for NaN, so encoding must report failure instead of writing some other
  // value.
  r.Data = std::nan("");
  EXPECT_FALSE(pakto::Encode(r).has_value());
}

TEST(Catalogue, AnyValuesKeepTheirNumbersInShortestForm) {
  struct Case {
    nlohmann::json value;
    const char* written;
  };
  // The rows sit on the edges of the notation: 1e20 is written out in full but 1e21 takes an
  // exponent, and 0.000001 stays plain but 1e-7 doesn't. A whole double such as 2.0 loses its
  // fraction, and the largest unsigned 64-bit integer must keep all its digits, which a trip
  // through double would lose.
  const Case cases[] = {
      {2.0, "2"},         {0.1, "0.1"},          {-2.5, "-2.5"},       {123456789.0, "123456789"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"},
      {-7, "-7"},         {18446744073709551615ull, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    pakto10::core::DataTransferConfirmation conf;
    conf.Status = pakto10::core::DataTransferStatusAccepted;
    conf.Data = c.value;
    EXPECT_EQ(*pakto::Encode(conf), std::string(R"({"status":"Accepted","data":)") + c.written + "}");
  }
}

TEST(Catalogue, NumbersAreSigned32BitIntegers) {
  struct Case {
    const char* json;
    bool ok;
    int value;
  };
  // A number counts by its value, not its spelling: 1e2 is accepted as 100 and -0.0 as 0, while
  // 1.5 is refused. 2147483648 is one above the largest signed 32-bit value. Text and booleans are
  // not converted, and null is accepted.
  const Case cases[] = {
      {R"({"interval":2147483647})", true, 2147483647}, {R"({"interval":-2147483648})", true, -2147483648},
      {R"({"interval":2147483648})", false, 0},         {R"({"interval":1.5})", false, 0},
      {R"({"interval":1e2})", true, 100},               {R"({"interval":-0.0})", true, 0},
      {R"({"interval":"60"})", false, 0},               {R"({"interval":true})", false, 0},
      {R"({"interval":null})", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A new record for each row keeps values from leaking between rows, and makes the 0 of the
    // null row the untouched default.
    pakto10::core::BootNotificationConfirmation conf;
    auto r = pakto::Decode(conf, nlohmann::json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok);
    // The value is compared only after a successful decode; what a refused one leaves in Interval
    // is not pinned down.
    if (c.ok) {
      EXPECT_EQ(conf.Interval, c.value);
    }
  }
}

TEST(Catalogue, ConfigurationKeyValueIsAnOptionalText) {
  pakto10::core::GetConfigurationConfirmation c;
  // A value of 2001 characters breaks the length limit. The failure's namespace carries the list
  // index, so it points at the entry at fault.
  c.ConfigurationKey.push_back({.Key = "scale-services", .Readonly = false, .Value = std::string(2001, 'v')});
  auto errs = pakto::Validate(c);
  ASSERT_EQ(errs.Failures.size(), 1u);
  EXPECT_EQ(errs.Failures[0].Namespace, "GetConfigurationConfirmation.ConfigurationKey[0].Value");
  EXPECT_EQ(errs.Failures[0].Tag, "max");
  // A value that is set but blank passes. This also clears the first failure, so the last check
  // sees only the second entry.
  c.ConfigurationKey[0].Value = "";
  EXPECT_TRUE(pakto::Validate(c).Empty());
  // This entry has no value at all, which is allowed; its blank key is the one failure, reported
  // at index 1.
  c.ConfigurationKey.push_back({.Key = ""});
  EXPECT_EQ(pakto::Validate(c).Text(),
            "Key: 'GetConfigurationConfirmation.ConfigurationKey[1].Key' Error:Field validation for 'Key' failed on "
            "the 'required' tag");
}

}  // namespace
