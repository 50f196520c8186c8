/*
 * Runs a table of date and time texts through ParseTerminalDateTime and compares both the returned
 * UTC time and the log output. The two halves are judged apart: a rejected date gives 1970-01-01
 * with the parsed time of day, and a rejected time gives midnight of the parsed date. One log
 * capture stays installed for the whole table, so a row looks only at lines added since its own
 * call.
 */
#include "scales/rhewa/terminal_time.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

TEST(ParseTerminalDateTime, DateAndTimeHalves) {
  auto cap = testsupport::LogCapture::Install();
  struct Case {
    const char* date;
    const char* time;
    common::SysTime want;
    const char* warning;
  } cases[] = {
      {"31.12.2024", "23:59:59", common::FromUTC(2024, 12, 31, 23, 59, 59), ""},
      {"07.03.2025", "7:05:00", common::FromUTC(2025, 3, 7, 7, 5, 0), ""},
      {"29.02.2040", "12:00:05", common::FromUTC(2040, 2, 29, 12, 0, 5), ""},  // a clock past 2038
      {"1.1.2024", "7:05:00", common::FromUTC(1970, 1, 1, 7, 5, 0), "Error parsing date: "},
      {"31.02.2024", "10:00:00", common::FromUTC(1970, 1, 1, 10, 0, 0), "Error parsing date: "},
      {"07.03.2025", "14:5:09", common::FromUTC(2025, 3, 7, 0, 0, 0), "Error parsing time: "},
      {"07.03.2025", "24:00:00", common::FromUTC(2025, 3, 7, 0, 0, 0), "Error parsing time: "},
      {"07.03.2025 ", "", common::FromUTC(1970, 1, 1, 0, 0, 0), "Error parsing date: "},
      // Days the time type cannot hold are bad dates, not an overflow.
      {"01.01.5400", "12:00:00", common::FromUTC(1970, 1, 1, 12, 0, 0), "Error parsing date: "},
      {"11.04.2262", "00:00:00", common::FromUTC(1970, 1, 1, 0, 0, 0), "Error parsing date: "},
      {"01.01.1677", "00:00:00", common::FromUTC(1970, 1, 1, 0, 0, 0), "Error parsing date: "},
      {"10.04.2262", "23:59:59", common::FromUTC(2262, 4, 10, 23, 59, 59), ""},
      {"01.01.1678", "00:00:00", common::FromUTC(1678, 1, 1, 0, 0, 0), ""},
  };
  for (const auto& c : cases) {
    // Lines from earlier rows stay in the capture, so this count is also the index of the first
    // line the call below adds.
    size_t before = cap->Lines().size();
    EXPECT_EQ(scales::rhewa::ParseTerminalDateTime(c.date, c.time), c.want) << c.date << " " << c.time;
    auto lines = cap->Lines();
    if (*c.warning) {
      // Stops the test before lines[before] is read past the end when no warning came.
      ASSERT_GT(lines.size(), before) << c.date;
      EXPECT_NE(lines[before].find("level=warning msg=\"" + std::string(c.warning)), std::string::npos) << lines[before];
    } else {
      EXPECT_EQ(lines.size(), before) << c.date;
    }
  }
  testsupport::LogCapture::Uninstall();
}

}  // namespace
