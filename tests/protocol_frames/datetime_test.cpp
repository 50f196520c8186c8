// The protocol timestamp: the ISO 8601 subset it reads and the one form it writes.
#include <gtest/gtest.h>

#include "messages/types/datetime.h"

namespace {

using pakto10::types::DateTime;

TEST(DateTime, ReadsTheIso8601SubsetAndWritesUtcWholeSeconds) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
  };
  // Offsets are taken off to reach UTC: 09:04:09+02:00 is 07:04:09Z, -0130 adds an hour and a
  // half, and 00:30 at +01:00 falls on the day before. A text without a zone is read as UTC, and
  // missing time parts are zero. A fraction needs one to nine digits and is dropped in writing.
  // Leap years follow the Gregorian rule, so 2000 has a 29 February and 1900 does not.
  const Case cases[] = {
      {"2026-03-05T07:04:09Z", "2026-03-05T07:04:09Z"},
      {"2026-03-05T09:04:09+02:00", "2026-03-05T07:04:09Z"},
      {"2026-03-05T07:04:09-0130", "2026-03-05T08:34:09Z"},
      {"2026-03-05T07:04:09+02", "2026-03-05T05:04:09Z"},
      {"2026-03-05T00:30:00+01:00", "2026-03-04T23:30:00Z"},
      {"2026-03-05T07:04:09.999Z", "2026-03-05T07:04:09Z"},
      {"2026-03-05T07:04:09.123456789Z", "2026-03-05T07:04:09Z"},
      {"2026-03-05T07:04:09", "2026-03-05T07:04:09Z"},
      {"2026-03-05T07:04", "2026-03-05T07:04:00Z"},
      {"2026-03-05", "2026-03-05T00:00:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"2026-02-29", nullptr},
      {"1900-02-29", nullptr},
      {"2026-04-31", nullptr},
      {"2026-13-01", nullptr},
      {"2026-00-10", nullptr},
      {"2026-03-00", nullptr},
      {"2026-03-05T24:00:00Z", nullptr},
      {"2026-03-05T07:60:00Z", nullptr},
      {"2026-03-05T07:04:60Z", nullptr},
      {"2026-03-05T07:04:09.1234567890Z", nullptr},
      {"2026-03-05T07:04:09.Z", nullptr},
      {"2026-03-05T07:04:09Zjunk", nullptr},
      {"2026-03-05T07:04:09+2", nullptr},
      {"2026-03-05T07:04:09+02:0", nullptr},
      {"2026-03-05T07:04:09+24:00", nullptr},
      {"2026-03-05 07:04:09", nullptr},
      {"2026-03-05T", nullptr},
      {"2026-3-5", nullptr},
      {"26-03-05", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = DateTime::Parse(c.text);
    // A refused text must also come with a non-empty error; continue then skips the checks that
    // need a value.
    if (c.written == nullptr) {
      ASSERT_FALSE(t.has_value());
      EXPECT_FALSE(t.error().empty());
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->FormatTimestamp(), c.written);
    EXPECT_EQ(t->MarshalJSON(), std::string("\"") + c.written + "\"");
  }
}

TEST(DateTime, KeepsNanosecondsAndTheZoneButComparesInstants) {
  auto a = DateTime::Parse("2026-03-05T09:04:09.5+02:00");
  auto b = DateTime::Parse("2026-03-05T07:04:09.500Z");
  ASSERT_TRUE(a && b);
  // Both name the same instant although their offsets are 7200 and 0 seconds, so equality must
  // ignore the zone.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Nanoseconds(), 500000000);
  EXPECT_EQ(a->OffsetSeconds(), 7200);
  EXPECT_EQ(a->UnixSeconds(), 1772694249);
  EXPECT_EQ(a->Time(), DateTime::TimePoint(std::chrono::milliseconds(1772694249500)));
  // The two differ by half a second, so ordering has to take the nanoseconds into account.
  EXPECT_LT(*DateTime::Parse("2026-03-05T07:04:09Z"), *a);

  // The default is the first instant of year 1, not the Unix epoch.
  DateTime zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatTimestamp(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(a->IsZero());
  // One nanosecond before the epoch must round down to 23:59:59; cutting towards zero would give
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(DateTime(DateTime::TimePoint(std::chrono::nanoseconds(-1))).FormatTimestamp(), "1969-12-31T23:59:59Z");
}

TEST(DateTime, UnmarshalsJsonTokens) {
  DateTime t = *DateTime::Parse("2026-03-05T07:04:09Z");
  // A null token counts as success and leaves the earlier value in place.
  EXPECT_TRUE(t.UnmarshalJSON("null").has_value());
  EXPECT_EQ(t.FormatTimestamp(), "2026-03-05T07:04:09Z");  // unchanged
  // The last two tokens each lack one quote, so both ends have to be checked.
  for (const char* token : {"12", "{}", "true", "\"2026", "2026-03-05\""}) {
    auto r = t.UnmarshalJSON(token);
    ASSERT_FALSE(r.has_value()) << token;
    EXPECT_EQ(r.error(), "timestamp not enclosed in double quotes");
  }
  // Quoted text still goes through the calendar checks, which refuse 30 February.
  EXPECT_FALSE(t.UnmarshalJSON("\"2026-02-30\"").has_value());
  ASSERT_TRUE(t.UnmarshalJSON("\"2027-01-01T00:00:00+00:00\"").has_value());
  EXPECT_EQ(t.FormatTimestamp(), "2027-01-01T00:00:00Z");
}

}  // namespace
