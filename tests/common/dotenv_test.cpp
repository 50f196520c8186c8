/*
 * Feeds literal dotenv text to the parser and compares complete results: every parsed pair on
 * success, the exact error text on failure.
 */
#include "common/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

TEST(Dotenv, ParsesTheUsualForms) {
  ::setenv("QELVO_DOTENV_BASE", "/srv", 1);
  // $PLAIN inside DOUBLE resolves to the pair parsed earlier in the same text, while
  // QELVO_DOTENV_BASE comes from the process environment and so must be set before this call.
  // Single quotes, or a backslash before the dollar sign, keep it literal.
  auto r = common::ParseDotenv(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = padded value   \n"
      "export EXPORTED=yes\n"
      "COLON: form\n"
      "INLINE=abc # trailing comment\n"
      "HASH=abc#def\n"
      "SINGLE='lit $PLAIN \\n #x'\n"
      "DOUBLE=\"a\\tb\\n\\\"q\\\" $PLAIN\"\n"
      "EXPANDED=${QELVO_DOTENV_BASE}/data\n"
      "ESCAPED=\\$PLAIN\n"
      "EMPTY=\n"
      "MULTI=\"one\n"
      "two\"\n"
      "WINDOWS=crlf\r\n");
  ::unsetenv("QELVO_DOTENV_BASE");
  ASSERT_TRUE(r) << r.error().Text();
  common::EnvPairs want = {
      {"PLAIN", "value"},         {"SPACED", "padded value"},
      {"EXPORTED", "yes"},        {"COLON", "form"},
      {"INLINE", "abc"},          {"HASH", "abc#def"},
      {"SINGLE", "lit $PLAIN \\n #x"}, {"DOUBLE", "a\tb\n\"q\" value"},
      {"EXPANDED", "/srv/data"},  {"ESCAPED", "$PLAIN"},
      {"EMPTY", ""},              {"MULTI", "one\ntwo"},
      {"WINDOWS", "crlf"},
  };
  EXPECT_EQ(*r, want);
}

TEST(Dotenv, MalformedTextNamesTheLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"A=1\nhunter2 pasted alone\n", "line 2: expected KEY=VALUE"},
      {"A=\"open\n", "line 1: unterminated quoted value"},
      {"A='x' trailing\n", "line 1: unexpected text after the quoted value"},
      {"=value\n", "line 1: expected a variable name"},
  };
  for (const auto& c : cases) {
    auto r = common::ParseDotenv(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

}  // namespace
