/*
 * Parses rule words into rules, checks values against them and collects the failures with their
 * paths. Named checks live in one registry shared by the process; parsing looks a name up there
 * and keeps a pointer to its entry, so registration has to come before parsing. Checking then
 * works on a small view of the value rather than its real type, and the field walker handles the
 * rules that need more than that view. Mistakes in a declaration abort the program, while bad
 * values are only reported.
 */
#include "records/validation.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace pakto {

namespace {

struct Registry {
  std::mutex mu;
  // Nodes never move, so rules keep plain pointers to them.
  std::map<std::string, std::unique_ptr<NamedRule>, std::less<>> rules;
};

// Created on first use, so other static initializers can register rules whatever order they run
// in.
Registry& registry() {
  static Registry r;
  return r;
}

// The length is passed to the format because a string_view need not end in a zero byte.
[[noreturn]] void badDeclaration(std::string_view what) {
  std::fprintf(stderr, "pakto: invalid rule declaration: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every '%' starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must be present: "%4" at the end of the text fails, "%41" passes.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Accepts nothing, a lone ':' or ':' with decimal digits; the size of the number is not examined.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return validEscapes(s);
}

// Bytes from 0x80 up are accepted, so host names may hold non-ASCII text.
bool validHostChar(unsigned char c) {
  if (c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<':
    case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

bool validHost(std::string_view host) {
  // A bracketed address contains colons of its own, so the port is sought only after ']'. For
  // "[::1]:8080" the tail ":8080" is checked as a port and "::1" as the address.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%' && !isAlpha(c) && !isDigit(c)) return false;
    }
    return validEscapes(host.substr(1, close - 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return false;
  for (char c : host) {
    if (!validHostChar(static_cast<unsigned char>(c))) return false;
  }
  return validEscapes(host);
}

}  // namespace

std::string FieldError::Line() const {
  return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", Namespace, Field, Tag);
}

std::string ValidationErrors::Text() const {
  std::string out;
  for (std::size_t i = 0; i < Failures.size(); ++i) {
    if (i > 0) out += '\n';
    out += Failures[i].Line();
  }
  return out;
}

// Adds a check, or replaces the one already registered under that name.
void RegisterValidation(std::string name, std::function<bool(std::string_view)> check) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.rules.find(name);
  if (it != r.rules.end()) {
    // The entry stays in place and only its check changes, so rules already parsed use the new
    // check as well.
    it->second->check = std::move(check);
    return;
  }
  // name is copied here because it is moved into the map key on the next line.
  auto rule = std::make_unique<NamedRule>(NamedRule{name, std::move(check)});
  r.rules.emplace(std::move(name), std::move(rule));
}

// Matching is exact and case-sensitive. The lambda owns the list, so it lives as long as the
// registered check.
void RegisterEnumeration(std::string name, std::vector<std::string> values) {
  RegisterValidation(std::move(name), [values = std::move(values)](std::string_view v) {
    for (const auto& allowed : values) {
      if (allowed == v) return true;
    }
    return false;
  });
}

// The pointer stays valid after the lock is released, since entries are owned by the registry and
// not erased here.
const NamedRule* FindValidation(std::string_view name) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.rules.find(name);
  return it == r.rules.end() ? nullptr : it->second.get();
}

// Takes one comma-separated word per round. "required,max=36" gives a rule without parameter and
// one with tag "max", param "36" and number 36. Empty text gives no rules.
std::vector<Rule> ParseRules(std::string_view text) {
  std::vector<Rule> rules;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view word = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (word.empty()) badDeclaration("empty rule word");

    Rule r{};
    auto eq = word.find('=');
    r.tag = std::string(word.substr(0, eq));
    if (eq != std::string_view::npos) {
      r.param = std::string(word.substr(eq + 1));
      auto [p, ec] = std::from_chars(r.param.data(), r.param.data() + r.param.size(), r.number);
      // The whole parameter must be numeric, so "max=36x" is refused.
      if (ec != std::errc() || p != r.param.data() + r.param.size()) badDeclaration(word);
    }
    static const std::map<std::string_view, RuleKind> kinds = {
        {"required", RuleKind::Required}, {"omitempty", RuleKind::OmitEmpty}, {"max", RuleKind::Max},
        {"min", RuleKind::Min},           {"gte", RuleKind::Gte},             {"gt", RuleKind::Gt},
        {"lte", RuleKind::Lte},           {"lt", RuleKind::Lt},               {"eq", RuleKind::Eq},
        {"uri", RuleKind::Uri},           {"unique", RuleKind::Unique},       {"dive", RuleKind::Dive},
    };
    if (auto it = kinds.find(r.tag); it != kinds.end()) {
      r.kind = it->second;
      bool bound = r.kind == RuleKind::Max || r.kind == RuleKind::Min || r.kind == RuleKind::Gte ||
                   r.kind == RuleKind::Gt || r.kind == RuleKind::Lte || r.kind == RuleKind::Lt ||
                   r.kind == RuleKind::Eq;
      // Bounds need a parameter and the other built-in rules must not have one: "max" and
      // "required=1" both abort.
      if (bound != (eq != std::string_view::npos)) badDeclaration(word);
    } else {
      if (eq != std::string_view::npos) badDeclaration(word);
      r.kind = RuleKind::Named;
      r.named = FindValidation(r.tag);
      if (r.named == nullptr) badDeclaration(fmt::format("unknown rule {}", r.tag));
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// Counts characters, not bytes, so a two-byte "é" counts as 1. A byte that isn't part of a valid
// sequence counts as one character, matching the single replacement the JSON writer emits for it.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // Tests the length first, so the loop and the second-byte checks below stay inside the text.
    bool ok = len > 1 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    } else if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

bool IsURI(std::string_view s) {
  // The fragment is dropped unchecked; text that is only a fragment becomes empty and fails.
  if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  if (s.empty()) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (s == "*") return true;

  std::string_view scheme;
  std::string_view rest = s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so the text is treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing scheme
      scheme = s.substr(0, i);
      rest = s.substr(i + 1);
    }
    break;
  }

  // Cut off before the path checks, so escapes in the query are not examined.
  auto q = rest.find('?');
  if (q != std::string_view::npos) rest = rest.substr(0, q);

  if (rest.empty() || rest[0] != '/') return !scheme.empty();  // opaque form needs a scheme

  if (!scheme.empty() && rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string_view host = authority;
    // The last '@' separates the host, so earlier ones belong to the user part.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return false;
      host = authority.substr(at + 1);
    }
    if (!validHost(host)) return false;
  }
  return validEscapes(rest);
}

bool CheckRule(const Rule& rule, const ValueView& v) {
  // The size that bounds compare: characters of a text, elements of a list or the number itself.
  double measure = 0;
  switch (v.kind) {
    case ValueKind::Text:
      measure = static_cast<double>(RuneCount(v.text));
      break;
    case ValueKind::List:
      measure = static_cast<double>(v.size);
      break;
    case ValueKind::Number:
      measure = v.number;
      break;
    default:
      break;
  }
  // Bounds fail for kinds without a size instead of comparing against the initial 0.
  bool measurable = v.kind == ValueKind::Text || v.kind == ValueKind::List || v.kind == ValueKind::Number;
  switch (rule.kind) {
    case RuleKind::Required:
      return !v.empty;
    case RuleKind::Max:
    case RuleKind::Lte:
      return measurable && measure <= rule.number;
    case RuleKind::Min:
    case RuleKind::Gte:
      return measurable && measure >= rule.number;
    case RuleKind::Gt:
      return measurable && measure > rule.number;
    case RuleKind::Lt:
      return measurable && measure < rule.number;
    case RuleKind::Eq:
      // For texts eq compares the content, unlike the other bounds: "eq=5" matches "5", not any
      // five characters.
      if (v.kind == ValueKind::Text) return v.text == rule.param;
      return measurable && measure == rule.number;
    case RuleKind::Uri:
      return v.kind == ValueKind::Text && IsURI(v.text);
    case RuleKind::Named:
      return v.kind == ValueKind::Text && rule.named->check(v.text);
    case RuleKind::OmitEmpty:
    case RuleKind::Dive:
    case RuleKind::Unique:
      return true;  // handled by the field walker
  }
  return false;
}

// Builds the full path from the enclosing segments plus this field. Segments R and Items[0] with
// name Code and index 2 give "R.Items[0].Code[2]"; a negative index adds no brackets.
void ValidationContext::Report(std::string_view name, long index, std::string_view tag, std::string_view param,
                               const ValueView& value) {
  FieldError e;
  for (const auto& seg : path_) {
    e.Namespace.append(seg.name);
    if (seg.index >= 0) e.Namespace += fmt::format("[{}]", seg.index);
    e.Namespace += '.';
  }
  e.Field = std::string(name);
  if (index >= 0) e.Field += fmt::format("[{}]", index);
  e.Namespace += e.Field;
  e.Tag = std::string(tag);
  e.Param = std::string(param);
  e.Kind = value.kind;
  if (value.kind == ValueKind::Number) e.Number = static_cast<long long>(value.number);
  // Copied, because the view points into text owned by the record, which the failure may outlive.
  if (value.kind == ValueKind::Text) e.Text = std::string(value.text);
  out_.Failures.push_back(std::move(e));
}

}  // namespace pakto
