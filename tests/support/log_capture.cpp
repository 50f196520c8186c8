/*
 * Keeps each written log line in memory behind a mutex, so a test can search them while other
 * threads log. The searches run on a copy from Lines or Text, so the lock is free during matching.
 * Two queries in a row may therefore see different lines.
 */
#include "support/log_capture.h"

#include "support/wait.h"

namespace testsupport {

std::shared_ptr<LogCapture> LogCapture::Install() {
  auto c = std::make_shared<LogCapture>();
  logging::Log().SetOutputs({c});
  return c;
}

void LogCapture::Uninstall() { logging::Log().SetOutputs({logging::StderrOutput()}); }

std::string LogCapture::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  lines_.emplace_back(line);
  return "";
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard lk(mu_);
  std::string all;
  // Nothing is put between lines, so Has can match across two of them; HasLine looks at one at a
  // time.
  for (const auto& l : lines_) all += l;
  return all;
}

void LogCapture::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

bool LogCapture::HasLine(std::initializer_list<std::string_view> parts) const {
  for (const auto& l : Lines()) {
    // With no parts, the first line matches; an empty capture still gives false.
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

size_t LogCapture::Count(std::string_view s) const {
  size_t n = 0;
  for (const auto& l : Lines()) n += l.find(s) != std::string::npos;
  return n;
}

size_t LogCapture::Index(std::string_view s) const {
  auto lines = Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(s) != std::string::npos) return i;
  }
  return std::string::npos;
}

bool LogCapture::WaitFor(std::string_view s, std::chrono::milliseconds bound) const {
  return WaitUntil([&] { return Has(s); }, bound);
}

}  // namespace testsupport
