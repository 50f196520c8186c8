// The rule words and the mapping of failures to protocol errors.
#include <gtest/gtest.h>

#include "records/validation.h"
#include "rpc/validation.h"

namespace {

TEST(Rules, UriAcceptsAbsoluteUrisAndPaths) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"ftp://user:secret@host:21/fw.bin", true},
      {"https://fw.example/qsr.bin?v=2#part", true},
      {"http://[::1]:8080/x", true},
      {"/var/diag", true},
      {"mailto:ops@example.com", true},
      {"*", true},
      {"http://h/a%20b", true},
      {"fw.bin", false},
      {"relative/path", false},
      {"", false},
      {"#frag", false},
      {":nothing", false},
      {"1http://x/", false},
      {"http://host:port/", false},
      {"http://h o/", false},
      {"http://h/%zz", false},
      {"http://[::1/x", false},
      {"http://h/\x01", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pakto::IsURI(c.text), c.ok) << c.text;
}

TEST(Rules, LengthsCountCharacters) {
  EXPECT_EQ(pakto::RuneCount("abc"), 3u);
  EXPECT_EQ(pakto::RuneCount("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(pakto::RuneCount("\xF0\x9F\x9A\x9A"), 1u);
  EXPECT_EQ(pakto::RuneCount("\xff\xC3"), 2u);  // each invalid byte counts once

  pakto::Rule max = pakto::ParseRules("max=3").at(0);
  pakto::ValueView v;
  v.kind = pakto::ValueKind::Text;
  v.text = "\xC3\xA9\xC3\xA9\xC3\xA9";
  EXPECT_TRUE(pakto::CheckRule(max, v));
  v.text = "abcd";
  EXPECT_FALSE(pakto::CheckRule(max, v));
}

pakto::FieldError failure(std::string ns, std::string tag, std::string param, pakto::ValueKind kind,
                          long long number = 0, std::string text = "") {
  pakto::FieldError e;
  e.Namespace = ns;
  e.Field = ns.substr(ns.rfind('.') + 1);
  e.Tag = std::move(tag);
  e.Param = std::move(param);
  e.Kind = kind;
  e.Number = number;
  e.Text = std::move(text);
  return e;
}

TEST(ErrorFromValidation, MapsTheFirstBoundOrRequiredFailure) {
  using K = pakto::ValueKind;
  struct Case {
    pakto::FieldError e;
    std::string code;
    std::string description;
  };
  const Case cases[] = {
      {failure("Call.Payload.N", "gt", "5", K::Number, 3), "PropertyConstraintViolation",
       "Field Call.Payload.N must be > 5, but was 3 for feature F"},
      {failure("Call.Payload.N", "lt", "5", K::Number, 9), "PropertyConstraintViolation",
       "Field Call.Payload.N must be < 5, but was 9 for feature F"},
      {failure("Call.Payload.N", "gte", "0", K::Number, -1), "PropertyConstraintViolation",
       "Field Call.Payload.N must be >= 0, but was -1 for feature F"},
      {failure("Call.Payload.N", "lte", "5", K::Number, 6), "PropertyConstraintViolation",
       "Field Call.Payload.N must be <= 5, but was 6 for feature F"},
      {failure("Call.Payload.T", "max", "2", K::Text, 0, "\xC3\xA9\xC3\xA9\xC3\xA9"), "PropertyConstraintViolation",
       "Field Call.Payload.T must be maximum 2, but was 6 for feature F"},
      {failure("Call.Payload.L", "min", "1", K::List), "PropertyConstraintViolation",
       "Field Call.Payload.L must be minimum 1, but was 0 for feature F"},
      {failure("Call.Payload.R", "required", "", K::Other), "OccurrenceConstraintViolation",
       "Field Call.Payload.R required but not found for feature F"},
  };
  for (const auto& c : cases) {
    pakto::ValidationErrors errs;
    errs.Failures.push_back(failure("Call.Payload.E", "resetType16", "", K::Text, 0, "hard"));
    errs.Failures.push_back(c.e);
    auto e = paktoj::errorFromValidation(errs, "9", "F");
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Description, c.description);
    EXPECT_EQ(e.MessageId, "9");
  }

  pakto::ValidationErrors only;
  only.Failures.push_back(failure("CallError.ErrorCode", "errorCode", "", K::Text, 0, "Nope"));
  only.Failures.push_back(failure("CallError.UniqueId", "eq", "4", K::Number, 3));
  auto e = paktoj::errorFromValidation(only, "9", "F");
  EXPECT_EQ(e.Code, "GenericError");
  EXPECT_EQ(e.Description,
            "Key: 'CallError.ErrorCode' Error:Field validation for 'ErrorCode' failed on the 'errorCode' tag\n"
            "Key: 'CallError.UniqueId' Error:Field validation for 'UniqueId' failed on the 'eq' tag");

  pakto::ValidationErrors required;
  required.Failures.push_back(failure("CallError.UniqueId", "required", "", K::Text));
  EXPECT_EQ(paktoj::errorFromValidation(required, "", "").Description, "Field CallError.UniqueId required but not found");
}

}  // namespace
