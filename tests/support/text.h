#pragma once
// Small text helpers the suites share.
#include <chrono>
#include <string>

namespace testsupport {

// The first group of the first match of pattern in text, or empty.
std::string FirstMatch(const std::string& text, const std::string& pattern);
// The wall clock (plus shift) as a central system writes it: 2026-03-05T07:04:09Z.
std::string UTCNowText(std::chrono::seconds shift = std::chrono::seconds(0));

}  // namespace testsupport
