/*
 * Converts OPC UA values to their binary wire form and back. The encoder appends to one growing
 * buffer, and compound writers are built from the fixed-width ones. The decoder walks one position
 * through a view of the message, and its bounds checks sit in le, Raw and ArrayLength, on which
 * the other readers rest. Writers and readers mirror each other in mask bits and field order, so a
 * change on one side needs the same change on the other. Variants and data values can contain each
 * other, which makes both directions recursive.
 */
#include "scales/opcua/ua_binary.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace scales::opcua {

// ---- Encoder ----

void Encoder::F32(float v) { U32(std::bit_cast<uint32_t>(v)); }
// Sends the IEEE 754 bit pattern as an integer, so NaN payloads and negative zero pass unchanged.
void Encoder::F64(double v) { U64(std::bit_cast<uint64_t>(v)); }

// Byte count as Int32, then the bytes without terminator: "abc" becomes 03 00 00 00 61 62 63. An
// empty string has length 0, which differs on the wire from the null length -1.
void Encoder::String(std::string_view s) {
  I32(static_cast<int32_t>(s.size()));
  buf_.append(s);
}

void Encoder::Bytes(const ByteString& b) {
  if (b.null) {
    NullBytes();
  } else {
    String(b.data);
  }
}

// The parameter type is qualified because plain Guid names this method inside the class. The first
// three fields are little endian, while data4 goes out byte by byte in stored order.
void Encoder::Guid(const scales::opcua::Guid& g) {
  U32(g.data1);
  U16(g.data2);
  U16(g.data3);
  for (uint8_t b : g.data4) U8(b);
}

namespace {
// Picks the shortest form that holds the id. Numeric 85 in namespace 0 gives 0 (two bytes in all),
// 1001 in namespace 2 gives 1 (four bytes), and 70000 gives 2 (seven bytes) in any namespace.
uint8_t nodeIdEncodingByte(const NodeId& id) {
  switch (id.kind) {
    case NodeId::Kind::Numeric:
      if (id.ns == 0 && id.numeric <= 0xFF) return 0;
      if (id.ns <= 0xFF && id.numeric <= 0xFFFF) return 1;
      return 2;
    case NodeId::Kind::String:
      return 3;
    case NodeId::Kind::Guid:
      return 4;
    case NodeId::Kind::Opaque:
      return 5;
  }
  return 2;
}
}  // namespace

void Encoder::Node(const NodeId& id) {
  uint8_t enc = nodeIdEncodingByte(id);
  U8(enc);
  switch (enc) {
    case 0:
      U8(static_cast<uint8_t>(id.numeric));
      break;
    case 1:
      U8(static_cast<uint8_t>(id.ns));
      U16(static_cast<uint16_t>(id.numeric));
      break;
    case 2:
      U16(id.ns);
      U32(id.numeric);
      break;
    case 3:
      U16(id.ns);
      String(id.text);
      break;
    case 4:
      U16(id.ns);
      Guid(id.guid);
      break;
    case 5:
      U16(id.ns);
      // Opaque ids keep their raw bytes in text; a byte string has the same length-prefixed layout
      // as a string.
      String(id.text);
      break;
  }
}

void Encoder::ExpandedNode(const ExpandedNodeId& id) {
  // An index rather than a pointer, because appending the node can reallocate the buffer.
  size_t at = buf_.size();
  Node(id.id);
  uint8_t flags = 0;
  if (!id.namespaceUri.empty()) flags |= 0x80;
  if (id.serverIndex != 0) flags |= 0x40;
  // The flags share the first byte with the node's form, which is at most 5, so they cannot
  // collide: form 1 with a namespace URI becomes 0x81.
  buf_[at] = static_cast<char>(static_cast<uint8_t>(buf_[at]) | flags);
  if (!id.namespaceUri.empty()) String(id.namespaceUri);
  if (id.serverIndex != 0) U32(id.serverIndex);
}

void Encoder::Qualified(const QualifiedName& q) {
  U16(q.ns);
  String(q.name);
}

void Encoder::Localized(const LocalizedText& t) {
  // Empty parts are left out, so an empty text with no locale is the single byte 0.
  uint8_t mask = (t.locale.empty() ? 0 : 0x01) | (t.text.empty() ? 0 : 0x02);
  U8(mask);
  if (mask & 0x01) String(t.locale);
  if (mask & 0x02) String(t.text);
}

void Encoder::Extension(const ExtensionObject& e) {
  Node(e.typeId);
  U8(e.encoding);
  // Encoding 0 means no body, and then not even a length is written.
  if (e.encoding != 0) String(e.body);
}

// Writes the bare value without a type byte. The C++ type held in the variant decides the layout,
// not v.type.
void Encoder::scalar(const Variant& v) {
  std::visit(
      [this, &v](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) Bool(x);
        else if constexpr (std::is_same_v<T, int8_t>) I8(x);
        else if constexpr (std::is_same_v<T, uint8_t>) U8(x);
        else if constexpr (std::is_same_v<T, int16_t>) I16(x);
        else if constexpr (std::is_same_v<T, uint16_t>) U16(x);
        else if constexpr (std::is_same_v<T, int32_t>) I32(x);
        else if constexpr (std::is_same_v<T, uint32_t>) U32(x);
        else if constexpr (std::is_same_v<T, int64_t>) I64(x);
        else if constexpr (std::is_same_v<T, uint64_t>) U64(x);
        else if constexpr (std::is_same_v<T, float>) F32(x);
        else if constexpr (std::is_same_v<T, double>) F64(x);
        else if constexpr (std::is_same_v<T, std::string>) String(x);
        else if constexpr (std::is_same_v<T, DateTime>) Time(x);
        else if constexpr (std::is_same_v<T, scales::opcua::Guid>) Guid(x);
        else if constexpr (std::is_same_v<T, ByteString>) Bytes(x);
        else if constexpr (std::is_same_v<T, XmlElement>) String(x.text);
        else if constexpr (std::is_same_v<T, NodeId>) Node(x);
        else if constexpr (std::is_same_v<T, ExpandedNodeId>) ExpandedNode(x);
        else if constexpr (std::is_same_v<T, StatusCode>) Status(x);
        else if constexpr (std::is_same_v<T, QualifiedName>) Qualified(x);
        else if constexpr (std::is_same_v<T, LocalizedText>) Localized(x);
        else if constexpr (std::is_same_v<T, ExtensionObject>) Extension(x);
        else if constexpr (std::is_same_v<T, std::shared_ptr<DataValue>>) {
          // A null pointer becomes mask 0, a data value with no fields.
          if (x) Data(*x); else U8(0);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Variant>>) {
          // Here the 0 is the type byte of a Null variant.
          if (x) Value(*x); else U8(0);
        } else if constexpr (std::is_same_v<T, DiagnosticInfo>) EmptyDiagnosticInfo();
        else {
          (void)v;  // monostate and nested arrays have no scalar encoding
        }
      },
      v.value);
}

void Encoder::Value(const Variant& v) {
  if (v.type == BuiltinType::Null) {
    U8(0);
    return;
  }
  // The low six bits hold the type id, 0x80 marks an array and 0x40 its dimensions. Int32 is 6, so
  // a scalar starts with 0x06, an array with 0x86 and a matrix with 0xC6.
  uint8_t mask = static_cast<uint8_t>(v.type);
  if (v.isArray) {
    mask |= 0x80;
    if (!v.dimensions.empty()) mask |= 0x40;
  }
  U8(mask);
  if (!v.isArray) {
    scalar(v);
    return;
  }
  const auto* items = std::get_if<std::vector<Variant>>(&v.value);
  // An array variant that holds no item vector is sent as a null array, length -1.
  I32(items ? static_cast<int32_t>(items->size()) : -1);
  if (items) {
    // Items carry no type byte of their own, so each must hold the type announced in the mask, or
    // the reader loses its place.
    for (const auto& item : *items) scalar(item);
  }
  // Must test the same condition as the 0x40 bit above, as the reader expects dimensions just when
  // that bit is set.
  if (!v.dimensions.empty()) {
    I32(static_cast<int32_t>(v.dimensions.size()));
    for (int32_t d : v.dimensions) I32(d);
  }
}

// The mask announces which fields follow. Picoseconds go out only beside their timestamp and when
// not zero. The source pair precedes the server pair, so the write order is not the order of the
// bits.
void Encoder::Data(const DataValue& dv) {
  uint8_t mask = 0;
  if (dv.hasValue) mask |= 0x01;
  if (dv.hasStatus) mask |= 0x02;
  if (dv.hasSourceTimestamp) mask |= 0x04;
  if (dv.hasServerTimestamp) mask |= 0x08;
  if (dv.hasSourceTimestamp && dv.sourcePicoseconds) mask |= 0x10;
  if (dv.hasServerTimestamp && dv.serverPicoseconds) mask |= 0x20;
  U8(mask);
  if (mask & 0x01) Value(dv.value);
  if (mask & 0x02) Status(dv.status);
  if (mask & 0x04) Time(dv.sourceTimestamp);
  if (mask & 0x10) U16(dv.sourcePicoseconds);
  if (mask & 0x08) Time(dv.serverTimestamp);
  if (mask & 0x20) U16(dv.serverPicoseconds);
}

// Overwrites four bytes that must already exist: offset + 4 may not exceed the buffer size.
// Reserve them earlier with U32(0), for example.
void Encoder::PatchU32(size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) buf_[offset + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// ---- Decoder ----

common::Error Decoder::Error() const { return common::Error("decoding error: " + err_); }

void Decoder::Fail(std::string what) {
  // Keeps the first reason, since later failures merely follow from it. A failed read does not
  // advance pos_, so the offset is where the read began.
  if (err_.empty()) err_ = fmt::format("{} at offset {}", what, pos_);
}

uint64_t Decoder::le(int n) {
  // pos_ never passes the end, so the subtraction cannot wrap, whereas adding a huge length to
  // pos_ could.
  if (!Ok() || data_.size() - pos_ < static_cast<size_t>(n)) {
    Fail("message too short");
    return 0;
  }
  uint64_t v = 0;
  // The cast through uint8_t stops a negative char from sign-extending into the higher bytes.
  // Bytes 34 12 give 0x1234.
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += n;
  return v;
}

uint8_t Decoder::U8() { return static_cast<uint8_t>(le(1)); }
float Decoder::F32() { return std::bit_cast<float>(U32()); }
double Decoder::F64() { return std::bit_cast<double>(U64()); }

// Returns a view into the input, valid only while the caller's buffer lives; String and Bytes copy
// out of it.
std::string_view Decoder::Raw(size_t n) {
  if (!Ok() || data_.size() - pos_ < n) {
    Fail("message too short");
    return {};
  }
  auto s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

std::string Decoder::String() {
  int32_t n = I32();
  // Null and empty both come back as an empty string; Bytes keeps the two apart.
  if (!Ok() || n == -1) return {};
  // Refused before the cast to size_t, which would turn a negative length into a huge one.
  if (n < 0) {
    Fail("negative string length");
    return {};
  }
  return std::string(Raw(static_cast<size_t>(n)));
}

ByteString Decoder::Bytes() {
  int32_t n = I32();
  if (!Ok()) return {};
  if (n == -1) return ByteString{{}, true};
  if (n < 0) {
    Fail("negative byte string length");
    return {};
  }
  return ByteString{std::string(Raw(static_cast<size_t>(n))), false};
}

size_t Decoder::ArrayLength(size_t minElementSize) {
  int32_t n = I32();
  if (!Ok() || n == -1) return 0;
  if (n < 0) {
    Fail("negative array length");
    return 0;
  }
  size_t count = static_cast<size_t>(n);
  // Dividing avoids the overflow that count * minElementSize could have. With 40 bytes left and 4
  // per element, 10 pass and 11 fail. A minimum of 0 turns this check off.
  if (minElementSize > 0 && count > Remaining() / minElementSize) {
    Fail(fmt::format("array of {} elements longer than the message", count));
    return 0;
  }
  // elements_ stays within the limit, so the subtraction does not wrap. With 99990 of 100000 used,
  // 10 more pass and 11 fail.
  if (count > limits_.maxArrayElements - elements_) {
    Fail(fmt::format("too many array elements ({})", elements_ + count));
    return 0;
  }
  elements_ += count;
  return count;
}

scales::opcua::Guid Decoder::Guid() {
  scales::opcua::Guid g;
  g.data1 = U32();
  g.data2 = U16();
  g.data3 = U16();
  for (auto& b : g.data4) b = U8();
  return g;
}

// Reads what follows the encoding byte, which the caller has consumed and stripped of the
// expanded-form flags.
NodeId Decoder::nodeBody(uint8_t enc) {
  NodeId id;
  switch (enc) {
    case 0:
      id.numeric = U8();
      break;
    case 1:
      id.ns = U8();
      id.numeric = U16();
      break;
    case 2:
      id.ns = U16();
      id.numeric = U32();
      break;
    case 3:
      id.ns = U16();
      id.kind = NodeId::Kind::String;
      id.text = String();
      break;
    case 4:
      id.ns = U16();
      id.kind = NodeId::Kind::Guid;
      id.guid = Guid();
      break;
    case 5:
      id.ns = U16();
      id.kind = NodeId::Kind::Opaque;
      id.text = Bytes().data;
      break;
    default:
      Fail(fmt::format("invalid node id encoding 0x{:02x}", enc));
  }
  return id;
}

NodeId Decoder::Node() {
  uint8_t enc = U8();
  if (!Ok()) return {};
  // The expanded-form flags are not allowed in a plain NodeId.
  if ((enc & 0xC0) != 0) {
    Fail(fmt::format("invalid node id encoding 0x{:02x}", enc));
    return {};
  }
  return nodeBody(enc);
}

ExpandedNodeId Decoder::ExpandedNode() {
  uint8_t enc = U8();
  if (!Ok()) return {};
  ExpandedNodeId out;
  // Removes the two flag bits before choosing the form; the optional parts follow the node, URI
  // first.
  out.id = nodeBody(enc & 0x3F);
  if (enc & 0x80) out.namespaceUri = String();
  if (enc & 0x40) out.serverIndex = U32();
  return out;
}

QualifiedName Decoder::Qualified() {
  QualifiedName q;
  q.ns = U16();
  q.name = String();
  return q;
}

LocalizedText Decoder::Localized() {
  LocalizedText t;
  uint8_t mask = U8();
  if (mask & 0x01) t.locale = String();
  if (mask & 0x02) t.text = String();
  return t;
}

ExtensionObject Decoder::Extension() {
  ExtensionObject e;
  e.typeId = Node();
  e.encoding = U8();
  if (!Ok()) return e;
  // With an unknown encoding it is unclear whether a body follows, so reading on could misplace
  // every later field.
  if (e.encoding > 2) {
    Fail(fmt::format("invalid extension object encoding {}", e.encoding));
    return e;
  }
  // The body is kept as undecoded bytes for both the binary and the XML form.
  if (e.encoding != 0) e.body = Bytes().data;
  return e;
}

// Reads one value whose type is already known, either a scalar or an array item. Nested data
// values and variants go back through Data and Value, where the depth is counted.
Variant Decoder::scalar(BuiltinType t) {
  switch (t) {
    case BuiltinType::Null: return Variant();
    case BuiltinType::Boolean: return Variant(Bool());
    case BuiltinType::SByte: return Variant(I8());
    case BuiltinType::Byte: return Variant(U8());
    case BuiltinType::Int16: return Variant(I16());
    case BuiltinType::UInt16: return Variant(U16());
    case BuiltinType::Int32: return Variant(I32());
    case BuiltinType::UInt32: return Variant(U32());
    case BuiltinType::Int64: return Variant(I64());
    case BuiltinType::UInt64: return Variant(U64());
    case BuiltinType::Float: return Variant(F32());
    case BuiltinType::Double: return Variant(F64());
    case BuiltinType::String: return Variant(String());
    case BuiltinType::DateTime: return Variant(Time());
    case BuiltinType::ByteString: return Variant(Bytes());
    case BuiltinType::NodeId: return Variant(Node());
    case BuiltinType::StatusCode: return Variant(Status());
    case BuiltinType::QualifiedName: return Variant(Qualified());
    case BuiltinType::LocalizedText: return Variant(Localized());
    default: break;
  }
  Variant v;
  v.type = t;
  switch (t) {
    // Guid() is the reader method here, not a default-constructed struct.
    case BuiltinType::Guid: v.value = Guid(); break;
    case BuiltinType::XmlElement: v.value = XmlElement{String()}; break;
    case BuiltinType::ExpandedNodeId: v.value = ExpandedNode(); break;
    case BuiltinType::ExtensionObject: v.value = Extension(); break;
    case BuiltinType::DataValue: v.value = std::make_shared<DataValue>(Data()); break;
    case BuiltinType::Variant: v.value = std::make_shared<Variant>(Value()); break;
    // The content is read past and dropped; the result just records that a diagnostic info was
    // there.
    case BuiltinType::DiagnosticInfo: SkipDiagnosticInfo(); v.value = DiagnosticInfo{}; break;
    default: Fail(fmt::format("invalid built-in type {}", static_cast<int>(t)));
  }
  return v;
}

Variant Decoder::Value() {
  // Beyond the depth limit the guard records the error, U8 then yields 0, and the Ok() check below
  // ends the recursion.
  DepthGuard guard(*this);
  uint8_t mask = U8();
  if (!Ok()) return {};
  auto type = static_cast<BuiltinType>(mask & 0x3F);
  if (static_cast<uint8_t>(type) > static_cast<uint8_t>(BuiltinType::DiagnosticInfo)) {
    Fail(fmt::format("invalid built-in type {}", static_cast<int>(type)));
    return {};
  }
  if (!(mask & 0x80)) {
    if (mask & 0x40) {
      Fail("array dimensions on a scalar");
      return {};
    }
    Variant v = scalar(type);
    // A value that broke off midway is replaced by a Null variant, so no partial result leaves
    // this method.
    return Ok() ? v : Variant();
  }
  // Null elements take no bytes; an array of them would bypass the length check.
  size_t n = ArrayLength(type == BuiltinType::Null ? 0 : 1);
  if (type == BuiltinType::Null && n > 0) {
    Fail("array of null values");
    return {};
  }
  std::vector<Variant> items;
  // n has passed ArrayLength, so this allocation is bounded by the bytes left and by the element
  // budget.
  items.reserve(n);
  for (size_t i = 0; i < n && Ok(); i++) items.push_back(scalar(type));
  Variant v = Variant::Array(type, std::move(items));
  if (mask & 0x40) {
    // Each dimension is an Int32, hence 4 bytes; dimensions draw on the same element budget as the
    // items.
    size_t dims = ArrayLength(4);
    for (size_t i = 0; i < dims && Ok(); i++) v.dimensions.push_back(I32());
  }
  return Ok() ? v : Variant();
}

// After a failure the fields read so far are returned with their flags set, so callers must check
// Ok() before using the result.
DataValue Decoder::Data() {
  DepthGuard guard(*this);
  DataValue dv;
  uint8_t mask = U8();
  if (!Ok()) return dv;
  if (mask & 0x01) {
    dv.hasValue = true;
    dv.value = Value();
  }
  if (mask & 0x02) {
    dv.hasStatus = true;
    dv.status = Status();
  }
  if (mask & 0x04) {
    dv.hasSourceTimestamp = true;
    dv.sourceTimestamp = Time();
  }
  // Read even when no timestamp came with it, because the bytes are in the message and the next
  // field starts after them.
  if (mask & 0x10) dv.sourcePicoseconds = U16();
  if (mask & 0x08) {
    dv.hasServerTimestamp = true;
    dv.serverTimestamp = Time();
  }
  if (mask & 0x20) dv.serverPicoseconds = U16();
  return dv;
}

void Decoder::SkipDiagnosticInfo() {
  DepthGuard guard(*this);
  uint8_t mask = U8();
  if (!Ok()) return;
  if (mask & 0x01) I32();  // symbolic id
  if (mask & 0x02) I32();  // namespace uri
  if (mask & 0x08) I32();  // locale
  if (mask & 0x04) I32();  // localized text
  if (mask & 0x10) String();
  if (mask & 0x20) U32();
  // One byte, 0x40, is enough to open another level, so a short message could nest deeply without
  // the guard.
  if (mask & 0x40) SkipDiagnosticInfo();
}

DateTime ToDateTime(std::chrono::system_clock::time_point t) {
  // 1601-01-01 to 1970-01-01 in 100 ns ticks.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  // Drops what is finer than 100 ns: 12345 ns become 123 ticks.
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(t.time_since_epoch());
  // One second after the 1970 epoch is 10000000 ticks, which gives 116444736010000000.
  return DateTime{ticks.count() + kEpochDelta};
}

}  // namespace scales::opcua
