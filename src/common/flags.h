#pragma once
// Command-line flags: "-name value", "-name=value", one or two leading dashes; a boolean is
// switched on by "-name" alone and off only with "-name=false". Parsing stops at the first
// argument that is not a flag, or after "--".
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/numbers.h"

namespace common {

// Attached to the error of Parse when -h or -help was given (and not defined as a flag).
struct FlagHelpRequested : ErrorDetail {};

// The boolean text forms accepted on the command line and in the environment:
// 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // The target holds the default when registered and receives the parsed value.
  void String(std::string* target, std::string name, std::string usage);
  void Bool(bool* target, std::string name, std::string usage);
  void Int(int64_t* target, std::string name, std::string usage);

  // Parses the arguments after the program name. On failure the error says what was wrong;
  // for -h/-help it carries FlagHelpRequested.
  Status Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;
  // "Usage of <program>:" followed by every flag, its type, help text and default.
  std::string Usage() const;

 private:
  enum class Kind { String, Bool, Int };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string defaultText;
    bool set = false;
  };
  Status set(Flag& f, const std::string& name, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace common
