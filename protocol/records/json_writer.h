#pragma once
// Compact JSON text as the peer expects it: no spaces, "<", ">" and "&" inside texts
// escaped as \u003c \u003e \u0026, invalid UTF-8 replaced, no trailing line break.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pakto {

// Deepest nesting of arrays and objects that is read or written.
inline constexpr int kMaxJsonDepth = 256;

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void Raw(std::string_view s) { out_.append(s); }
  void Raw(char c) { out_.push_back(c); }
  void Null() { out_.append("null"); }
  void Bool(bool b) { out_.append(b ? "true" : "false"); }
  void Int(long long v);
  void Uint(unsigned long long v);
  // Shortest text that reads back as the same number; fails for NaN and infinities.
  bool Double(double v);
  void String(std::string_view s);
  // Any JSON value, object members in key order.
  bool Any(const nlohmann::json& v);

  // Records the first failure; returns false so callers can `return w.Fail(...)`.
  bool Fail(std::string text);
  const std::string& Error() const { return error_; }

 private:
  bool any(const nlohmann::json& v, int depth);

  std::string& out_;
  std::string error_;
};

// Appends s as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace pakto
