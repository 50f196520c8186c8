/*
 * Parses command-line flags straight into variables the caller registered. Registration stores an
 * untyped pointer together with its kind and the default as text; Parse splits each argument into
 * name and value and hands them to set, which converts and stores. The targets must therefore
 * outlive the parse. Flags handled before an error keep their new values, and the leftover
 * arguments are filled in on success alone.
 */
#include "common/flags.h"

namespace common {

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(Errorf("\"{}\" is not a boolean", s));
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(std::string* target, std::string name, std::string usage) {
  // The default is copied as text now, because Parse overwrites the target and Usage must still
  // show the original. Registering a name again replaces the earlier flag.
  flags_[std::move(name)] = Flag{Kind::String, target, std::move(usage), *target};
}

void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::Bool, target, std::move(usage), *target ? "true" : "false"};
}

void FlagSet::Int(int64_t* target, std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::Int, target, std::move(usage), std::to_string(*target)};
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

// The kind decides the cast of the untyped target, so it must match the type given at
// registration. A value that does not convert leaves the target and the set mark unchanged.
Status FlagSet::set(Flag& f, const std::string& name, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Kind::Bool: {
      auto b = ParseBool(value);
      if (!b) return Fail(Errorf("invalid boolean value \"{}\" for -{}", value, name));
      *static_cast<bool*>(f.target) = *b;
      break;
    }
    case Kind::Int: {
      auto n = ParseSettingInt(value);
      if (!n) return Fail(Errorf("invalid value \"{}\" for flag -{}: {}", value, name, n.error().Text()));
      *static_cast<int64_t*>(f.target) = *n;
      break;
    }
  }
  f.set = true;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is an ordinary argument and ends the flags.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    // Rejects forms such as "---x" and "-=x", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return Fail(Errorf("bad flag syntax: {}", arg));
    std::string name = body;
    std::string value;
    bool hasValue = false;
    // Split at the first equals sign, so "-q=a=b" sets q to "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Fail(Error::WithDetail("help requested", FlagHelpRequested{}));
      return Fail(Errorf("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    if (f.kind == Kind::Bool) {
      // A boolean does not take the next argument: in "-v false" the word false ends the flags and
      // is left over.
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      // Taken even when it starts with a dash, so "-offset -5" passes -5 as the value.
      value = args[++i];
    }
    if (auto st = set(f, name, value); !st) return st;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Int) out += " int";
    out += "\n    \t" + f.usage;
    switch (f.kind) {
      case Kind::String:
        // Empty, false and zero defaults are left out of the help text.
        if (!f.defaultText.empty()) out += fmt::format(" (default \"{}\")", f.defaultText);
        break;
      case Kind::Bool:
        if (f.defaultText == "true") out += " (default true)";
        break;
      case Kind::Int:
        if (f.defaultText != "0") out += fmt::format(" (default {})", f.defaultText);
        break;
    }
    out += "\n";
  }
  return out;
}

}  // namespace common
