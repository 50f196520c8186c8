/*
 * Pins down the two text forms the store depends on: times as stored in the database, and ULIDs.
 * Times are formatted and parsed back, read in other writers' forms, and compared as text to show
 * that sorting the strings sorts the times. ULIDs are decoded by small helpers here, independently
 * of the generator, to check the time part, the step between neighbours, and uniqueness across
 * threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "store/db_time.h"
#include "store/ulid.h"

using namespace std::chrono_literals;
using common::FromUTC;
using common::SysTime;

namespace {

// Trailing zeros of the fraction are cut, so 250000000 ns prints as ".25" and a whole second has
// no fraction or point. Each text must also parse back to the same nanosecond.
TEST(DBTime, Format) {
  struct Case {
    SysTime t;
    const char* want;
  } cases[] = {
      {FromUTC(2026, 3, 5, 7, 4, 9, 250000000), "2026-03-05 07:04:09.25+00:00"},
      {FromUTC(2026, 3, 5, 7, 4, 9), "2026-03-05 07:04:09+00:00"},
      {FromUTC(1999, 12, 31, 23, 59, 59, 1), "1999-12-31 23:59:59.000000001+00:00"},
      {FromUTC(2026, 1, 1, 0, 0, 0, 123456789), "2026-01-01 00:00:00.123456789+00:00"},
      {FromUTC(1969, 12, 31, 23, 59, 59, 500000000), "1969-12-31 23:59:59.5+00:00"},
      {FromUTC(2040, 2, 29, 12, 0, 0, 5), "2040-02-29 12:00:00.000000005+00:00"},  // past a 32-bit time_t
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::FormatDBTime(c.t), c.want);
    auto back = store::ParseDBTime(c.want);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

// Offsets are subtracted to reach UTC: 09:04:09.25+02:00 and 01:34:09.25-05:30 are both
// 07:04:09.25. A text without a zone counts as UTC, outer spaces are ignored, and digits past the
// ninth are dropped. The first instant of year 1 stands for the zero time.
TEST(DBTime, ParseOtherWritersForms) {
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9, 250000000);
  struct Case {
    const char* text;
    SysTime want;
  } cases[] = {
      {"2026-03-05T07:04:09.25Z", t},
      {"2026-03-05 09:04:09.25+02:00", t},
      {"2026-03-05T01:34:09.25-05:30", t},
      {"2026-03-05 07:04:09.250", t},
      {" 2026-03-05 07:04:09.2500000000001 ", t},
      {"2026-03-05 07:04", FromUTC(2026, 3, 5, 7, 4, 0)},
      {"2026-03-05", FromUTC(2026, 3, 5, 0, 0, 0)},
      {"0001-01-01 00:00:00+00:00", SysTime{}},
  };
  for (const auto& c : cases) {
    auto got = store::ParseDBTime(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // The year 1 exception covers that one instant, so the next day is refused. Year 9999 is refused
  // as well: 64-bit nanoseconds since 1970 end in 2262.
  for (const char* bad : {"", "yesterday", "2026-13-01", "2026-02-30 00:00:00", "2026-03-05 24:00:00",
                          "2026-03-05 07:04:09.+00:00", "2026-03-05 07:04:09+0000", "2026-03-05 07:04:09 junk",
                          "0001-01-02 00:00:00+00:00", "9999-12-31 23:59:59+00:00"}) {
    EXPECT_FALSE(store::ParseDBTime(bad)) << bad;
  }
}

// Range conditions compare the stored texts, so text order must be time order.
TEST(DBTime, TextOrderIsTimeOrder) {
  const SysTime base = FromUTC(2026, 3, 5, 7, 4, 9);
  std::vector<SysTime> times = {base,
                                base + 1ns,
                                base + 200ms,
                                base + 250ms,
                                base + 300ms,
                                base + 999999999ns,
                                base + 1s,
                                base + 10s,
                                base - 1ns,
                                FromUTC(2026, 3, 5, 23, 59, 59, 900000000),
                                FromUTC(2026, 3, 6, 0, 0, 0),
                                FromUTC(2025, 12, 31, 23, 59, 59),
                                FromUTC(2027, 1, 1, 0, 0, 0, 5)};
  auto byText = times;
  std::sort(times.begin(), times.end());
  // This works because '+' sorts before '.' and before the digits: "09+00:00" comes before
  // "09.000000001+00:00", and "09.2+00:00" before "09.25+00:00". A change of the suffix or the
  // fraction format can break it.
  std::sort(byText.begin(), byText.end(),
            [](SysTime a, SysTime b) { return store::FormatDBTime(a) < store::FormatDBTime(b); });
  EXPECT_EQ(byText, times);
}

// Reads the first ten characters as a base 32 number, most significant first, so "0000000010"
// gives 32. The characters must come from the alphabet, which has no I, L, O or U; for others find
// returns npos and the result is meaningless.
std::uint64_t ulidMillis(const std::string& u) {
  static const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) v = v * 32 + alphabet.find(u[static_cast<size_t>(i)]);
  return v;
}

TEST(ULID, TextForm) {
  // The extra 700 microseconds must be cut off; rounding would give ...386 instead of ...385.
  const SysTime t = SysTime{std::chrono::milliseconds(1469918176385)} + 700us;
  auto u = store::GenerateULID(t);
  ASSERT_EQ(u.size(), 26u);
  EXPECT_EQ(u.substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(u.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << u;
  EXPECT_EQ(ulidMillis(u), 1469918176385u);
  EXPECT_EQ(store::GenerateULID(SysTime{}).substr(0, 10), "0000000000");
  // Times before 1970 are held at zero, since a negative count would wrap into a huge time part.
  EXPECT_EQ(store::GenerateULID(SysTime{} - 5s).substr(0, 10), "0000000000");
}

// ULIDs made in the same clock tick must still differ (and they sort in making order).
TEST(ULID, SameMillisecondNeverRepeats) {
  const SysTime t = FromUTC(2026, 3, 5, 7, 4, 9, 250000000);
  std::vector<std::string> seq;
  for (int i = 0; i < 5000; ++i) seq.push_back(store::GenerateULID(t));
  EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end()));
  EXPECT_EQ(std::set<std::string>(seq.begin(), seq.end()).size(), seq.size());
  // The 80 random bits straddle the two 64-bit halves of the encoding: read back, each is
  // the one before plus one, and the time part stays whole.
  auto randomPart = [](const std::string& u) {
    static const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::uint64_t hi = 0, lo = 0;  // 16 + 64 bits
    for (int i = 10; i < 26; ++i) {
      auto d = static_cast<std::uint64_t>(alphabet.find(u[static_cast<size_t>(i)]));
      // The top five bits of lo move into hi before lo is shifted; in the other order they would
      // be lost. Sixteen characters of five bits fill exactly 16 + 64 bits.
      hi = (hi << 5) | (lo >> 59);
      lo = (lo << 5) | d;
    }
    return std::pair{hi & 0xffff, lo};
  };
  for (size_t i = 1; i < seq.size(); ++i) {
    auto [h0, l0] = randomPart(seq[i - 1]);
    auto [h1, l1] = randomPart(seq[i]);
    // When the low half is at its maximum, l0 + 1 wraps to 0 and the carry raises the high half by
    // one.
    ASSERT_EQ(std::pair(h1, l1), std::pair(l0 == UINT64_MAX ? h0 + 1 : h0, l0 + 1)) << seq[i - 1] << " " << seq[i];
    ASSERT_EQ(ulidMillis(seq[i]), ulidMillis(seq[0]));
  }

  std::vector<std::vector<std::string>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& out : perThread) {
    // Each thread fills its own vector, so no lock is needed here. Alternating between t and t + 1
    // ms makes the requested time step back again and again, and 4 x 2000 calls must still give
    // 8000 different values.
    threads.emplace_back([&out, t] {
      for (int i = 0; i < 2000; ++i) out.push_back(store::GenerateULID(t + std::chrono::milliseconds(i % 2)));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& out : perThread) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 8000u);
}

}  // namespace
