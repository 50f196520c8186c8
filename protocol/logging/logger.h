#pragma once
// The protocol library's own logging interface. The default discards everything;
// an application may install a real logger per namespace.
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pakto::logging {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view text) = 0;
  virtual void Info(std::string_view text) = 0;
  virtual void Error(std::string_view text) = 0;
  // False when every line is discarded, so callers can skip formatting.
  virtual bool Enabled() const { return true; }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled()) Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    if (Enabled()) Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled()) Error(fmt::format(f, std::forward<A>(a)...));
  }
};

class VoidLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Error(std::string_view) override {}
  bool Enabled() const override { return false; }
};

}  // namespace pakto::logging
