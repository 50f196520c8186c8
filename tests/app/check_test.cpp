// Pieces of -check whose faults would show secrets or garble the table.
#include <gtest/gtest.h>

#include "app/check.h"

namespace {

TEST(RedactURL, DropsUserInformationOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"wss://gw:secret@cs.example.net:443/pakto", "wss://cs.example.net:443/pakto"},
      {"ws://user:p@ss@10.0.0.1/x", "ws://10.0.0.1/x"},             // '@' inside the password
      {"http://cam.local/a@b?u=x@y", "http://cam.local/a@b?u=x@y"},  // '@' after the host is no user info
      {"ws://[::1]:9000", "ws://[::1]:9000"},
      {"no-scheme@host", "no-scheme@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::RedactURL(c.in), c.out) << c.in;
}

TEST(FormatCheckTable, AlignsColumnsAndCounts) {
  std::vector<app::CheckRow> rows = {
      {"rhewa-1", "rhewa", "127.0.0.1:4001", true, std::chrono::milliseconds(12), "weight 12500 kg"},
      {"central system", "central system", "", false, std::chrono::milliseconds(12345), "control_centre_url is empty"},
  };
  std::string t = app::FormatCheckTable(rows);
  std::vector<std::string> lines;
  for (size_t from = 0, nl; (nl = t.find('\n', from)) != std::string::npos; from = nl + 1) lines.push_back(t.substr(from, nl - from));
  ASSERT_EQ(lines.size(), 4u) << t;
  const size_t result = lines[0].find("RESULT");
  EXPECT_EQ(lines[1].substr(result, 4), "PASS") << t;
  EXPECT_EQ(lines[2].substr(result, 4), "FAIL") << t;
  EXPECT_NE(lines[2].find("12.3s"), std::string::npos) << t;
  EXPECT_EQ(lines[3], "1 of 2 checks passed");
}

}  // namespace
