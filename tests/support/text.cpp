/*
 * Picks text out by regular expression and formats UTC time, keeping no state between calls.
 */
#include "support/text.h"

#include <ctime>
#include <regex>

namespace testsupport {

std::string FirstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // A pattern without a group also gives an empty string.
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

std::string UTCNowText(std::chrono::seconds shift) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + shift);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace testsupport
