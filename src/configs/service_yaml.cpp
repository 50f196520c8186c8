// YAML reading and writing of the service list.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/files.h"
#include "configs/service_internal.h"

namespace configs::detail {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 64;  // anchors can build deep or cyclic graphs

// Empty text is refused, so a lone sign does not pass as a number in parseInteger.
bool isDigits(std::string_view s, std::string_view alphabet) {
  if (s.empty()) return false;
  for (char c : s) {
    if (alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A plain float in the YAML 1.2 core form: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isPlainFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  // A digit is needed on at least one side of the point: "1." and ".5" pass, "." does not.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // The whole text must be consumed. "1.2.3" stops at the second point and so stays text.
  return i == s.size();
}

// Returns nothing when the text does not have integer form, so the caller can try other kinds. A
// sign may also precede a prefix: "-0x10" gives -16 and "0o10" gives 8, while "010" is decimal 10.
std::optional<json> parseInteger(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
    if (!isDigits(body, base == 16 ? "0123456789abcdefABCDEF" : "01234567")) return std::nullopt;
  } else if (!isDigits(body, "0123456789")) {
    return std::nullopt;
  }
  std::uint64_t u = 0;
  // The digits were checked above, so a failure here can only mean that the value does not fit in
  // 64 bits.
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u, base);
  if (ec != std::errc() || p != body.data() + body.size()) {
    // Too large for an integer: keep it as a number.
    return json(std::strtod(std::string(s).c_str(), nullptr));
  }
  // Values up to INT64_MAX are stored signed, and only larger ones unsigned, so ordinary numbers
  // have one integer type.
  if (!neg) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return json(static_cast<std::int64_t>(u));
    return json(u);
  }
  // The negative range reaches one further than the positive, hence the + 1. The unsigned
  // subtraction wraps to the right bit pattern: for u = 5 it gives 2^64 - 5, which the cast turns
  // into -5.
  if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) return json(static_cast<std::int64_t>(0 - u));
  return json(-static_cast<double>(u));
}

// Decides what an unquoted scalar means; no result means it is text. emitText asks the same
// function whether a string needs quotes, so a change here alters both reading and writing.
std::optional<json> resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json(true);
  if (s == "false" || s == "False" || s == "FALSE") return json(false);
  // Integers must be tried before floats, because "12" also matches the float form and would lose
  // its integer type.
  if (auto i = parseInteger(s)) return i;
  if (isPlainFloat(s)) return json(std::strtod(s.c_str(), nullptr));
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF")
    return json(HUGE_VAL);
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return json(-HUGE_VAL);
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json(std::nan(""));
  return std::nullopt;
}

std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "map";
    case YAML::NodeType::Sequence: return "list";
    case YAML::NodeType::Scalar: return "scalar";
    case YAML::NodeType::Null: return "null";
    default: return "undefined";
  }
}

// Converts a node and its children recursively. The first error in any child is passed straight
// up, and no partial value is returned.
common::Result<json> toValue(const YAML::Node& node, int depth) {
  // The root has depth 0, so a node at depth 64 is still converted and one at 65 fails. Without
  // the limit, an alias pointing back to its own parent would recurse until the stack ran out.
  if (depth > kMaxDepth) return common::Fail("YAML nesting too deep");
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& text = node.Scalar();
      // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". This is how "12" in quotes
      // stays text while a bare 12 becomes a number.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return json(text);
      if (tag == "?" || tag.empty()) {
        if (auto v = resolvePlain(text)) return *v;
        return json(text);
      }
      auto v = resolvePlain(text);
      // An explicit standard tag must agree with what the text resolves to. "!!float 3" becomes
      // the double 3.0, while "!!int 3.5" matches no case and fails below.
      if (tag == "tag:yaml.org,2002:int" && v && v->is_number_integer()) return *v;
      if (tag == "tag:yaml.org,2002:float" && v && v->is_number()) return json(v->get<double>());
      if (tag == "tag:yaml.org,2002:bool" && v && v->is_boolean()) return *v;
      if (tag == "tag:yaml.org,2002:null" && v && v->is_null()) return *v;
      // The prefix is 18 characters long, so substr(18) leaves the short type name for the
      // message, such as "int".
      if (tag.rfind("tag:yaml.org,2002:", 0) == 0)
        return common::Fail(common::Errorf("cannot decode {:?} as {}", text, tag.substr(18)));
      return json(text);  // unknown local tags: keep the text
    }
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& item : node) {
        auto v = toValue(item, depth + 1);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (const auto& kv : node) {
        // Object keys have to be text, so list, map and null keys are refused. A scalar key is
        // taken as written, without resolving: 1 becomes "1". If a key repeats, the later value
        // replaces the earlier one.
        if (!kv.first.IsScalar()) return common::Fail(common::Errorf("map key is a {}, not text", kindName(kv.first)));
        auto v = toValue(kv.second, depth + 1);
        if (!v) return v;
        obj[kv.first.Scalar()] = std::move(*v);
      }
      return obj;
    }
  }
  return json(nullptr);
}

// Infinity and NaN get the YAML spellings that resolvePlain recognises; the plain formatted "inf"
// would be read back as text.
std::string floatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", d);
  // keep the kind: 2.0 must read back as a number with a fraction, not an integer
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Strings such as "true", "12" or "~" would change type when read back, so they are forced into
// double quotes. For other strings the emitter itself adds quotes where the syntax needs them.
void emitText(YAML::Emitter& out, const std::string& s) {
  auto resolved = resolvePlain(s);
  if (resolved || s.empty()) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void emitValue(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out << YAML::Null; break;
    case json::value_t::boolean: out << v.get<bool>(); break;
    case json::value_t::number_integer: out << v.get<std::int64_t>(); break;
    case json::value_t::number_unsigned: out << v.get<std::uint64_t>(); break;
    // Written directly and not through emitText, which would see a number in the text and quote
    // it, turning the float into a string.
    case json::value_t::number_float: out << floatText(v.get<double>()); break;
    case json::value_t::string: emitText(out, v.get<std::string>()); break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) emitValue(out, item);
      out << YAML::EndSeq;
      break;
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {  // sorted by key
        out << YAML::Key;
        // Keys need the same care as values: a key "null" written bare would come back as a null
        // key, which toValue refuses.
        emitText(out, k);
        out << YAML::Value;
        emitValue(out, item);
      }
      out << YAML::EndMap;
      break;
    default: out << YAML::Null; break;
  }
}

}  // namespace

common::Result<json> YamlToValue(const YAML::Node& node) { return toValue(node, 0); }

// Writes the layout that DecodeServicesKey reads.
common::Result<std::string> ServicesToYaml(const ServiceConfig& config) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "services" << YAML::Value;
  out << YAML::BeginSeq;
  for (const auto& s : config.Services) emitValue(out, s);
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter remembers its first error and ignores later output, so one check at the end covers
  // all the writes above.
  if (!out.good()) return common::Fail(out.GetLastError());
  std::string text = out.c_str();
  text += "\n";
  return text;
}

// Turns yaml-cpp exceptions into error results that name the file. An empty file loads as a null
// root, which is accepted and later decodes to an empty list.
common::Result<YAML::Node> ReadYamlFile(const std::string& path) {
  auto text = common::ReadFile(path);
  if (!text) return common::Fail(common::Errorf("open {}: cannot read file", path));
  try {
    YAML::Node root = YAML::Load(*text);
    if (!root.IsMap() && !root.IsNull()) return common::Fail(common::Errorf("{}: top level is not a map", path));
    return root;
  } catch (const YAML::Exception& e) {
    return common::Fail(common::Errorf("{}: {}", path, e.what()));
  }
}

common::Result<ServiceConfig> DecodeServicesKey(const YAML::Node& root) {
  ServiceConfig cfg;
  if (!root.IsMap()) return cfg;
  YAML::Node list;
  bool found = false;
  // Without the exact spelling, the last matching key in the file is used. The exact one ends the
  // search, so it wins wherever it stands.
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    std::string key = kv.first.Scalar();
    key = common::ToLowerASCII(key);
    if (key == "services") {
      list = kv.second;
      found = true;
      if (kv.first.Scalar() == "services") break;  // the exact spelling wins
    }
  }
  if (!found || list.IsNull()) return cfg;
  if (!list.IsSequence())
    return common::Fail(common::Errorf("'services': expected a list of maps, got {}", kindName(list)));
  size_t i = 0;
  for (const auto& item : list) {
    // A bare "-" counts as a service without settings, which keeps the indexes of the entries
    // after it.
    if (item.IsNull()) {
      cfg.Services.push_back(json::object());
    } else if (!item.IsMap()) {
      return common::Fail(common::Errorf("'services[{}]': expected a map, got {}", i, kindName(item)));
    } else {
      auto v = YamlToValue(item);
      // The zero-based index is put in front of the inner error, so the message shows which entry
      // failed.
      if (!v) return common::Fail(common::Error::Wrap(fmt::format("'services[{}]'", i), v.error()));
      cfg.Services.push_back(std::move(*v));
    }
    ++i;
  }
  return cfg;
}

// Null becomes empty text, and lists and maps become compact JSON. Unlike floatText, this adds no
// ".0" to whole floats, because the result is not parsed back by kind.
std::string ValueText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("{}", v.get<double>());
    case json::value_t::null: return "";
    default: return v.dump();
  }
}

}  // namespace configs::detail
