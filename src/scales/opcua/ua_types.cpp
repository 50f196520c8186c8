/*
 * Turns OPC UA values into text for display and errors, and reads node ids back from their text
 * form. FormatVariant picks the text by the stored C++ type and calls itself for arrays and nested
 * values, handing node ids to FormatNodeId. ParseNodeId is the counterpart of FormatNodeId, and
 * the two rely on matching pairs of GUID and base64 helpers. The functions keep no state between
 * calls.
 */
#include "scales/opcua/ua_types.h"

#include <charconv>

#include <fmt/format.h>

namespace scales::opcua {

namespace {

// Indexed by the numeric value of BuiltinType, so the order must follow the enum exactly: entry 5
// is "UInt16" because BuiltinType::UInt16 is 5. An entry inserted in the middle would shift the
// names after it.
constexpr std::string_view kTypeNames[] = {
    "Null",     "Boolean",    "SByte",      "Byte",           "Int16",      "UInt16",        "Int32",
    "UInt32",   "Int64",      "UInt64",     "Float",          "Double",     "String",        "DateTime",
    "Guid",     "ByteString", "XmlElement", "NodeId",         "ExpandedNodeId", "StatusCode", "QualifiedName",
    "LocalizedText", "ExtensionObject", "DataValue", "Variant", "DiagnosticInfo",
};

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, and a shorter tail is padded with '='. "Man" gives "TWFu",
// while "M" alone gives "TQ==". Empty input skips the loop and both tail branches and gives an
// empty text.
std::string base64Encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xFF would otherwise extend
    // its sign over the neighbouring bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Appends to out without clearing it, and may have added bytes before it returns false, so the
// caller must drop out on failure. Padding is stripped first and is not required. Empty input
// succeeds with no bytes, which is why ParseNodeId tests for it separately.
bool base64Decode(std::string_view in, std::string& out) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // Old bits run off the top of acc harmlessly, since at most 12 unread bits are pending at once.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    auto p = kBase64.find(c);
    if (p == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<uint32_t>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The leftover is 0, 2 or 4 bits after a last group of four, three or two characters; only a
  // lone character leaves 6.
  return bits < 6;  // a single dangling character is not valid base64
}

// Succeeds only if the whole text is a number that fits T. "12x" fails because parsing stops
// before the end, "-1" because unsigned parsing takes no sign, and "70000" fails for a uint16_t by
// range.
template <class T>
bool parseUnsigned(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Takes bare digits only: "0x1F" fails, as parsing stops at the 'x'.
bool parseHex(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseGuid(std::string_view s, Guid& g) {
  // 8-4-4-4-12 hexadecimal digits
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // The cast is needed because isxdigit is undefined for negative char values other than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  uint64_t a, b, c, d, e;
  if (!parseHex(s.substr(0, 8), a) || !parseHex(s.substr(9, 4), b) || !parseHex(s.substr(14, 4), c) ||
      !parseHex(s.substr(19, 4), d) || !parseHex(s.substr(24, 12), e)) {
    return false;
  }
  // The fixed group lengths make these narrowing casts lossless: eight digits fill 32 bits and
  // four fill 16.
  g.data1 = static_cast<uint32_t>(a);
  g.data2 = static_cast<uint16_t>(b);
  g.data3 = static_cast<uint16_t>(c);
  // data4 takes the fourth group's two bytes and then the six bytes of the last group, highest
  // first: the shift runs from 40 at i = 0 down to 0 at i = 5.
  g.data4[0] = static_cast<uint8_t>(d >> 8);
  g.data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; i++) g.data4[2 + i] = static_cast<uint8_t>(e >> (8 * (5 - i)));
  return true;
}

// Writes upper-case, zero-padded groups that parseGuid accepts; a GUID parsed from lower-case text
// therefore comes back in upper case.
std::string formatGuid(const Guid& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.data1, g.data2,
                     g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                     g.data4[7]);
}

}  // namespace

std::string_view BuiltinTypeName(BuiltinType t) {
  // The range check covers numbers cast to BuiltinType that match no enumerator.
  auto i = static_cast<size_t>(t);
  return i < std::size(kTypeNames) ? kTypeNames[i] : std::string_view("Unknown");
}

std::string VariantTypeName(const Variant& v) {
  if (v.type == BuiltinType::Null) return "<nil>";
  std::string name(BuiltinTypeName(v.type));
  return v.isArray ? "[]" + name : name;
}

std::string FormatVariant(const Variant& v) {
  if (v.isArray) {
    std::string out = "[";
    // An array flag without a vector in the storage gives "[]" instead of an exception.
    if (const auto* items = std::get_if<std::vector<Variant>>(&v.value)) {
      for (size_t i = 0; i < items->size(); i++) {
        if (i) out += ' ';
        out += FormatVariant((*items)[i]);
      }
    }
    return out + "]";
  }
  // Each branch compiles only for its own type, hence if constexpr. Floats are formatted as float,
  // not widened to double, so 0.1f prints as 0.1. The final else takes a vector stored without the
  // array flag.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "<nil>";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
                           std::is_same_v<T, int64_t>) return fmt::format("{}", static_cast<int64_t>(x));
        else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                           std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>)
          return fmt::format("{}", static_cast<uint64_t>(x));
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return fmt::format("{}", x);
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, DateTime>) return fmt::format("{}", x.ticks);
        else if constexpr (std::is_same_v<T, Guid>) return formatGuid(x);
        else if constexpr (std::is_same_v<T, ByteString>) return base64Encode(x.data);
        else if constexpr (std::is_same_v<T, XmlElement>) return x.text;
        else if constexpr (std::is_same_v<T, NodeId>) return FormatNodeId(x);
        else if constexpr (std::is_same_v<T, ExpandedNodeId>) return FormatNodeId(x.id);
        else if constexpr (std::is_same_v<T, StatusCode>) return fmt::format("0x{:08X}", x.code);
        else if constexpr (std::is_same_v<T, QualifiedName>) return x.ns ? fmt::format("{}:{}", x.ns, x.name) : x.name;
        else if constexpr (std::is_same_v<T, LocalizedText>) return x.text;
        else if constexpr (std::is_same_v<T, ExtensionObject>) return "{" + FormatNodeId(x.typeId) + "}";
        else if constexpr (std::is_same_v<T, std::shared_ptr<DataValue>>) return x ? FormatVariant(x->value) : "<nil>";
        else if constexpr (std::is_same_v<T, std::shared_ptr<Variant>>) return x ? FormatVariant(*x) : "<nil>";
        else if constexpr (std::is_same_v<T, DiagnosticInfo>) return "{}";
        else return "[]";
      },
      v.value);
}

// Namespace 0 is left out: numeric 2258 there gives "i=2258", while namespace 3 with text
// "Scale.Weight" gives "ns=3;s=Scale.Weight".
std::string FormatNodeId(const NodeId& id) {
  std::string prefix = id.ns ? fmt::format("ns={};", id.ns) : std::string();
  switch (id.kind) {
    case NodeId::Kind::Numeric: return fmt::format("{}i={}", prefix, id.numeric);
    case NodeId::Kind::String: return fmt::format("{}s={}", prefix, id.text);
    case NodeId::Kind::Guid: return fmt::format("{}g={}", prefix, formatGuid(id.guid));
    case NodeId::Kind::Opaque: return fmt::format("{}b={}", prefix, base64Encode(id.text));
  }
  return prefix;
}

common::Result<NodeId> ParseNodeId(std::string_view text) {
  // Quotes the complete input, not the remaining part, so the error shows what was configured.
  auto invalid = [&](std::string_view why) {
    return common::Fail(common::Errorf("invalid node id {:?}: {}", std::string(text), why));
  };
  NodeId id;
  std::string_view rest = text;
  // Without this test such an id would still be refused below, but with a message that says
  // nothing about namespace URIs.
  if (rest.starts_with("nsu=")) return invalid("namespace URIs are not supported, use ns=<index>");
  if (rest.starts_with("ns=")) {
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) return invalid("missing ';' after the namespace");
    // For "ns=3;s=X" semi is 4, so one character is parsed and five are removed, leaving "s=X". An
    // index above 65535 does not fit id.ns and is refused.
    if (!parseUnsigned(rest.substr(3, semi - 3), id.ns)) return invalid("bad namespace index");
    rest.remove_prefix(semi + 1);
  }
  // The length is tested first so that rest[1] and rest[0] exist.
  if (rest.size() < 2 || rest[1] != '=') return invalid("expected i=, s=, g= or b=");
  std::string_view value = rest.substr(2);
  switch (rest[0]) {
    case 'i':
      // kind needs no assignment here, as a new NodeId is already Numeric.
      if (!parseUnsigned(value, id.numeric)) return invalid("bad numeric identifier");
      break;
    case 's':
      if (value.empty()) return invalid("empty string identifier");
      id.kind = NodeId::Kind::String;
      id.text = std::string(value);
      break;
    case 'g':
      id.kind = NodeId::Kind::Guid;
      if (!parseGuid(value, id.guid)) return invalid("bad GUID");
      break;
    case 'b':
      id.kind = NodeId::Kind::Opaque;
      if (value.empty() || !base64Decode(value, id.text)) return invalid("bad base64 identifier");
      break;
    default:
      return invalid("expected i=, s=, g= or b=");
  }
  return id;
}

}  // namespace scales::opcua
