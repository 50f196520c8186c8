/*
 * Turns .env text into key and value pairs in one forward pass, with pos_ as the cursor and line_
 * counted for error messages. Run reads a key and its separator, then readValue picks the
 * single-quoted, double-quoted or bare form, the last two calling expand at a dollar sign.
 * Finished values are remembered in known_, so later lines can refer to them. The first error ends
 * the parse, and no pairs are returned.
 */
#include "common/dotenv.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace common {

namespace {

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}
// Narrower than isKeyChar: $A-B expands A and keeps "-B", while ${A-B} looks up the whole name.
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<EnvPairs> Run() {
    EnvPairs out;
    while (pos_ < s_.size()) {
      skipBlanks();
      if (atEnd()) break;
      char c = s_[pos_];
      if (c == '\n' || c == '\r') {
        newline();
        continue;
      }
      if (c == '#') {
        skipLine();
        continue;
      }
      // The blank is part of the match, so a line "export=1" defines a key named export.
      if (s_.compare(pos_, 7, "export ") == 0 || s_.compare(pos_, 7, "export\t") == 0) {
        pos_ += 7;
        skipBlanks();
      }
      size_t start = pos_;
      while (!atEnd() && isKeyChar(s_[pos_])) ++pos_;
      std::string key(s_.substr(start, pos_ - start));
      if (key.empty()) return fail("expected a variable name");
      skipBlanks();
      if (atEnd() || (s_[pos_] != '=' && s_[pos_] != ':')) return fail("expected KEY=VALUE");  // the text may be a secret: not repeated
      ++pos_;
      skipBlanks();
      auto value = readValue();
      if (!value) return Fail(value.error());
      // Copied before the moves below empty key and value. A repeated key stays in the result
      // twice, and later expansions see its latest value.
      known_[key] = *value;
      out.emplace_back(std::move(key), std::move(*value));
    }
    return out;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  void skipBlanks() {
    while (!atEnd() && isBlank(s_[pos_])) ++pos_;
  }
  void newline() {
    // \r\n counts as one line end, so line numbers stay right for either style.
    if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }
  void skipLine() {
    while (!atEnd() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
  }
  tl::unexpected<Error> fail(const std::string& what) const { return Fail(Errorf("line {}: {}", line_, what)); }

  std::string lookup(const std::string& name) const {
    // The environment wins over the file, and a name found in neither expands to empty text.
    if (const char* v = std::getenv(name.c_str())) return v;
    auto it = known_.find(name);
    return it == known_.end() ? "" : it->second;
  }

  // Expands $NAME or ${NAME} at pos_ (which is on the '$').
  Result<std::string> expand() {
    ++pos_;
    if (!atEnd() && s_[pos_] == '{') {
      size_t close = s_.find('}', pos_);
      if (close == std::string_view::npos) return fail("unterminated ${");
      std::string name(s_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return lookup(name);
    }
    size_t start = pos_;
    while (!atEnd() && isNameChar(s_[pos_])) ++pos_;
    // No name follows, so the dollar sign stands for itself, as in "5$ each".
    if (pos_ == start) return std::string("$");
    return lookup(std::string(s_.substr(start, pos_ - start)));
  }

  // After a closing quote just blanks and a comment may follow. The line end is left in place for
  // Run to consume and count.
  Status restOfLine() {
    skipBlanks();
    if (atEnd()) return Ok();
    if (s_[pos_] == '#') {
      skipLine();
      return Ok();
    }
    if (s_[pos_] == '\n' || s_[pos_] == '\r') return Ok();
    return fail("unexpected text after the quoted value");
  }

  Result<std::string> readValue() {
    std::string v;
    if (!atEnd() && s_[pos_] == '\'') {
      size_t close = s_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return fail("unterminated quoted value");
      v = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
      // A quoted value may span lines; these line ends never pass through newline().
      for (char c : v) line_ += c == '\n';
      pos_ = close + 1;
      if (auto st = restOfLine(); !st) return Fail(st.error());
      return v;
    }
    if (!atEnd() && s_[pos_] == '"') {
      ++pos_;
      // An unclosed quote is noticed at the end of the text, far from its cause, so the error
      // names the line where it opened.
      int startLine = line_;
      for (;;) {
        if (atEnd()) return Fail(Errorf("line {}: unterminated quoted value", startLine));
        char c = s_[pos_];
        if (c == '"') {
          ++pos_;
          break;
        }
        if (c == '\\' && pos_ + 1 < s_.size()) {
          char n = s_[pos_ + 1];
          pos_ += 2;
          switch (n) {
            case 'n': v += '\n'; break;
            case 'r': v += '\r'; break;
            case 't': v += '\t'; break;
            default: v += n;
          }
          continue;
        }
        if (c == '$') {
          auto e = expand();
          if (!e) return e;
          v += *e;
          continue;
        }
        if (c == '\n') ++line_;
        v += c;
        ++pos_;
      }
      if (auto st = restOfLine(); !st) return Fail(st.error());
      return v;
    }
    while (!atEnd() && s_[pos_] != '\n' && s_[pos_] != '\r') {
      char c = s_[pos_];
      // A # opens a comment after a blank alone: "a#b" is kept whole, "a #b" gives "a". Looking
      // one back stays inside the text, because a key and its separator come before any value.
      if (c == '#' && isBlank(s_[pos_ - 1])) {
        skipLine();
        break;
      }
      // In a bare value this is the one escape; other backslashes are kept, so C:\new stays as
      // written.
      if (c == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '$') {
        v += '$';
        pos_ += 2;
        continue;
      }
      if (c == '$') {
        auto e = expand();
        if (!e) return e;
        v += *e;
        continue;
      }
      v += c;
      ++pos_;
    }
    while (!v.empty() && isBlank(v.back())) v.pop_back();
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  std::map<std::string, std::string> known_;
};

}  // namespace

Result<EnvPairs> ParseDotenv(std::string_view text) { return Parser(text).Run(); }

}  // namespace common
