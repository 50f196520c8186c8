#pragma once
// The OPC UA built-in types this client reads and writes.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"

namespace scales::opcua {

enum class BuiltinType : uint8_t {
  Null = 0,
  Boolean = 1,
  SByte = 2,
  Byte = 3,
  Int16 = 4,
  UInt16 = 5,
  Int32 = 6,
  UInt32 = 7,
  Int64 = 8,
  UInt64 = 9,
  Float = 10,
  Double = 11,
  String = 12,
  DateTime = 13,
  Guid = 14,
  ByteString = 15,
  XmlElement = 16,
  NodeId = 17,
  ExpandedNodeId = 18,
  StatusCode = 19,
  QualifiedName = 20,
  LocalizedText = 21,
  ExtensionObject = 22,
  DataValue = 23,
  Variant = 24,
  DiagnosticInfo = 25,
};

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};
  bool operator==(const Guid&) const = default;
};

struct NodeId {
  enum class Kind : uint8_t { Numeric, String, Guid, Opaque };
  uint16_t ns = 0;
  Kind kind = Kind::Numeric;
  uint32_t numeric = 0;
  std::string text;  // string identifier, or the bytes of an opaque one
  scales::opcua::Guid guid;

  static NodeId Numeric(uint16_t ns, uint32_t id) {
    NodeId n;
    n.ns = ns;
    n.numeric = id;
    return n;
  }
  bool IsNull() const { return ns == 0 && kind == Kind::Numeric && numeric == 0; }
  bool operator==(const NodeId&) const = default;
};

struct ExpandedNodeId {
  NodeId id;
  std::string namespaceUri;
  uint32_t serverIndex = 0;
  bool operator==(const ExpandedNodeId&) const = default;
};

// 100-nanosecond ticks since 1601-01-01 UTC.
struct DateTime {
  int64_t ticks = 0;
  bool operator==(const DateTime&) const = default;
};

struct ByteString {
  std::string data;
  bool null = false;
  bool operator==(const ByteString&) const = default;
};

struct XmlElement {
  std::string text;
  bool operator==(const XmlElement&) const = default;
};

struct StatusCode {
  uint32_t code = 0;
  bool IsGood() const { return (code & 0xC0000000u) == 0; }
  bool IsBad() const { return (code & 0x80000000u) != 0; }
  bool operator==(const StatusCode&) const = default;
};

struct QualifiedName {
  uint16_t ns = 0;
  std::string name;
  bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
  std::string locale;
  std::string text;
  bool operator==(const LocalizedText&) const = default;
};

// Kept encoded: the client never needs to look inside structures it did not ask for.
struct ExtensionObject {
  NodeId typeId;
  uint8_t encoding = 0;  // 0 no body, 1 binary, 2 XML
  std::string body;
  bool operator==(const ExtensionObject&) const = default;
};

// Decoded only to be skipped.
struct DiagnosticInfo {
  bool operator==(const DiagnosticInfo&) const = default;
};

struct DataValue;
struct Variant;

struct Variant {
  using Storage = std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t,
                               uint64_t, float, double, std::string, DateTime, Guid, ByteString, XmlElement, NodeId,
                               ExpandedNodeId, StatusCode, QualifiedName, LocalizedText, ExtensionObject,
                               std::shared_ptr<DataValue>, std::shared_ptr<Variant>, DiagnosticInfo,
                               std::vector<Variant>>;

  Variant() = default;
  Variant(bool v) : type(BuiltinType::Boolean), value(v) {}
  Variant(int8_t v) : type(BuiltinType::SByte), value(v) {}
  Variant(uint8_t v) : type(BuiltinType::Byte), value(v) {}
  Variant(int16_t v) : type(BuiltinType::Int16), value(v) {}
  Variant(uint16_t v) : type(BuiltinType::UInt16), value(v) {}
  Variant(int32_t v) : type(BuiltinType::Int32), value(v) {}
  Variant(uint32_t v) : type(BuiltinType::UInt32), value(v) {}
  Variant(int64_t v) : type(BuiltinType::Int64), value(v) {}
  Variant(uint64_t v) : type(BuiltinType::UInt64), value(v) {}
  Variant(float v) : type(BuiltinType::Float), value(v) {}
  Variant(double v) : type(BuiltinType::Double), value(v) {}
  Variant(std::string v) : type(BuiltinType::String), value(std::move(v)) {}
  Variant(const char* v) : type(BuiltinType::String), value(std::string(v)) {}
  Variant(DateTime v) : type(BuiltinType::DateTime), value(v) {}
  Variant(ByteString v) : type(BuiltinType::ByteString), value(std::move(v)) {}
  Variant(NodeId v) : type(BuiltinType::NodeId), value(std::move(v)) {}
  Variant(StatusCode v) : type(BuiltinType::StatusCode), value(v) {}
  Variant(LocalizedText v) : type(BuiltinType::LocalizedText), value(std::move(v)) {}
  Variant(QualifiedName v) : type(BuiltinType::QualifiedName), value(std::move(v)) {}

  // An array of elements of one built-in type.
  static Variant Array(BuiltinType t, std::vector<Variant> items) {
    Variant v;
    v.type = t;
    v.isArray = true;
    v.value = std::move(items);
    return v;
  }

  template <class T>
  const T* Get() const {
    if (isArray) return nullptr;
    return std::get_if<T>(&value);
  }
  bool IsNull() const { return type == BuiltinType::Null; }

  BuiltinType type = BuiltinType::Null;
  bool isArray = false;
  std::vector<int32_t> dimensions;
  Storage value;
};

struct DataValue {
  bool hasValue = false;
  Variant value;
  bool hasStatus = false;
  StatusCode status;
  bool hasSourceTimestamp = false;
  DateTime sourceTimestamp;
  uint16_t sourcePicoseconds = 0;
  bool hasServerTimestamp = false;
  DateTime serverTimestamp;
  uint16_t serverPicoseconds = 0;
};

// Name of a built-in type as OPC UA calls it ("UInt16").
std::string_view BuiltinTypeName(BuiltinType t);

// The value in its default text form: numbers in shortest decimal form, texts without
// quotes, an empty value as <nil>, arrays as [a b c].
std::string FormatVariant(const Variant& v);

// Type name of a value for error texts: "UInt16", "String", "[]Float", "<nil>".
std::string VariantTypeName(const Variant& v);

// NodeId text form: "i=2258", "ns=3;s=Scale.Weight", "ns=1;g=...", "ns=1;b=<base64>".
common::Result<NodeId> ParseNodeId(std::string_view text);
std::string FormatNodeId(const NodeId& id);

}  // namespace scales::opcua
