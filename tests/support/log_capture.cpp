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
  for (const auto& l : lines_) all += l;
  return all;
}

void LogCapture::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

bool LogCapture::HasLine(std::initializer_list<std::string_view> parts) const {
  for (const auto& l : Lines()) {
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

bool LogCapture::WaitFor(std::string_view s, std::chrono::milliseconds bound) const {
  return WaitUntil([&] { return Has(s); }, bound);
}

}  // namespace testsupport
