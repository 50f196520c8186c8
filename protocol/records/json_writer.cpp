/*
 * Turns values into compact JSON text appended to a string the caller owns. Strings are copied
 * character by character with escaping, numbers are formatted without regard to locale, and whole
 * JSON values are walked recursively through the same writer methods. A failure stores its text in
 * the writer and travels back as false through each level, leaving the text written so far in the
 * output. A caller that sees false must therefore discard that output.
 */
#include "records/json_writer.h"

#include <charconv>
#include <cmath>

namespace pakto {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of a valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
  } else {
    // Continuation bytes, the always overlong leads 0xC0 and 0xC1, and leads above 0xF4 can't
    // start a sequence.
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is never read past it.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
  if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate halves
  if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
  if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
  return len;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          // Other control characters have no short escape and may not appear raw in a JSON string.
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = utf8Sequence(s, i);
    if (len == 0) {
      // Only one byte is skipped, so decoding resumes at the next possible lead. The bytes E2 82
      // followed by 'a' give two replacements and then the 'a'.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers of JSON text.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The last byte is A8 or A9, and its lowest bit picks between the two: A9 gives 0x2028 | 1 =
      // 0x2029.
      appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

void JsonWriter::Int(long long v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
}

void JsonWriter::Uint(unsigned long long v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, p);
}

bool JsonWriter::Double(double v) {
  if (!std::isfinite(v)) return Fail("cannot encode the number " + std::string(std::isnan(v) ? "NaN" : "Inf"));
  double a = std::fabs(v);
  // Zero is kept out of the exponent form, which the test against 1e-6 would otherwise choose for
  // it.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v,
                               exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(p - buf);
  // e-07 is written e-7
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // Overwrites the padding zero with the last digit: 1.5e-07 becomes 1.5e-7. Two-digit exponents
    // such as e-10 don't match, and positive ones start at 21 here.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out_.append(buf, n);
  return true;
}

void JsonWriter::String(std::string_view s) { AppendJsonString(out_, s); }

bool JsonWriter::Any(const nlohmann::json& v) { return any(v, 0); }

// depth counts the arrays and objects around v, starting at 0 for the value given to Any. With a
// limit of 256, the 257th nested container fails, which bounds the recursion.
bool JsonWriter::any(const nlohmann::json& v, int depth) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      Null();
      return true;
    case T::boolean:
      Bool(v.get<bool>());
      return true;
    case T::number_integer:
      Int(v.get<long long>());
      return true;
    case T::number_unsigned:
      Uint(v.get<unsigned long long>());
      return true;
    case T::number_float:
      return Double(v.get<double>());
    case T::string:
      String(v.get_ref<const std::string&>());
      return true;
    case T::array: {
      if (depth >= kMaxJsonDepth) return Fail("value nested too deeply");
      Raw('[');
      bool first = true;
      for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) Raw(',');
        first = false;
        if (!any(e, depth + 1)) return false;
      }
      Raw(']');
      return true;
    }
    case T::object: {
      if (depth >= kMaxJsonDepth) return Fail("value nested too deeply");
      Raw('{');
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) Raw(',');
        first = false;
        String(k);
        Raw(':');
        if (!any(e, depth + 1)) return false;
      }
      Raw('}');
      return true;
    }
    // Reached by kinds without a JSON text form, such as binary values.
    default:
      return Fail(std::string("cannot encode a value of type ") + v.type_name());
  }
}

bool JsonWriter::Fail(std::string text) {
  // Later failures don't replace the first text, which lies closest to the cause.
  if (error_.empty()) error_ = std::move(text);
  return false;
}

}  // namespace pakto
