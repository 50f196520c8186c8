#pragma once
// Every log line written to it, for checking what an operator would read.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace testsupport {

class LogCapture : public logging::Output {
 public:
  // A capture installed as the process logger's only output; Uninstall puts standard error back.
  static std::shared_ptr<LogCapture> Install();
  static void Uninstall();

  std::string Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  void Clear();
  bool Has(std::string_view s) const { return Text().find(s) != std::string::npos; }
  // True when one line holds all the given texts.
  bool HasLine(std::initializer_list<std::string_view> parts) const;
  bool WaitFor(std::string_view s, std::chrono::milliseconds bound) const;
  // How many lines hold s; the index of the first that does (npos when none).
  size_t Count(std::string_view s) const;
  size_t Index(std::string_view s) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
