#pragma once
// OPC UA binary encoding (little endian). The decoder is fed by the network: every
// length is checked against the bytes that are left, nesting is bounded and the number
// of array elements per message has a budget, so a hostile answer ends in an error and
// never in a crash or an unbounded allocation. Errors are sticky: after the first one
// every read returns a zero value and Ok() stays false.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scales/opcua/ua_types.h"

namespace scales::opcua {

class Encoder {
 public:
  void U8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void I8(int8_t v) { U8(static_cast<uint8_t>(v)); }
  void U16(uint16_t v) { le(v, 2); }
  void I16(int16_t v) { le(static_cast<uint16_t>(v), 2); }
  void U32(uint32_t v) { le(v, 4); }
  void I32(int32_t v) { le(static_cast<uint32_t>(v), 4); }
  void U64(uint64_t v) { le(v, 8); }
  void I64(int64_t v) { le(static_cast<uint64_t>(v), 8); }
  void F32(float v);
  void F64(double v);
  void String(std::string_view s);
  void NullString() { I32(-1); }
  void Bytes(const ByteString& b);
  void Bytes(std::string_view data) { String(data); }
  void NullBytes() { I32(-1); }
  void Raw(std::string_view data) { buf_.append(data); }
  void Time(DateTime t) { I64(t.ticks); }
  void Status(StatusCode s) { U32(s.code); }
  void Guid(const scales::opcua::Guid& g);
  void Node(const NodeId& id);
  void ExpandedNode(const ExpandedNodeId& id);
  void Qualified(const QualifiedName& q);
  void Localized(const LocalizedText& t);
  void Extension(const ExtensionObject& e);
  void Value(const Variant& v);
  void Data(const DataValue& dv);
  void EmptyDiagnosticInfo() { U8(0); }

  // Writes v at an earlier offset (message sizes are known only at the end).
  void PatchU32(size_t offset, uint32_t v);

  std::string& Buf() { return buf_; }
  size_t Size() const { return buf_.size(); }

 private:
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; i++) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void scalar(const Variant& v);
  std::string buf_;
};

struct DecodeLimits {
  size_t maxDepth = 16;              // nested variants, data values, diagnostic infos
  size_t maxArrayElements = 100000;  // all arrays of one message together
};

class Decoder {
 public:
  explicit Decoder(std::string_view data, DecodeLimits limits = {}) : data_(data), limits_(limits) {}

  bool Ok() const { return err_.empty(); }
  const std::string& Err() const { return err_; }
  // The first failure as an error value ("decoding error: ...").
  common::Error Error() const;
  void Fail(std::string what);

  size_t Pos() const { return pos_; }
  size_t Remaining() const { return Ok() ? data_.size() - pos_ : 0; }

  uint8_t U8();
  bool Bool() { return U8() != 0; }
  int8_t I8() { return static_cast<int8_t>(U8()); }
  uint16_t U16() { return static_cast<uint16_t>(le(2)); }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  uint32_t U32() { return static_cast<uint32_t>(le(4)); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() { return le(8); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  float F32();
  double F64();
  std::string String();
  ByteString Bytes();
  std::string_view Raw(size_t n);
  DateTime Time() { return DateTime{I64()}; }
  StatusCode Status() { return StatusCode{U32()}; }
  scales::opcua::Guid Guid();
  NodeId Node();
  ExpandedNodeId ExpandedNode();
  QualifiedName Qualified();
  LocalizedText Localized();
  ExtensionObject Extension();
  Variant Value();
  DataValue Data();
  void SkipDiagnosticInfo();

  // Length of an array that follows: 0 for a null array; fails when the length is
  // negative (other than -1), larger than the bytes left or over the element budget.
  size_t ArrayLength(size_t minElementSize = 1);

 private:
  uint64_t le(int n);
  Variant scalar(BuiltinType t);
  NodeId nodeBody(uint8_t enc);
  struct DepthGuard {
    explicit DepthGuard(Decoder& d) : d_(d) {
      if (++d_.depth_ > d_.limits_.maxDepth) d_.Fail("nesting too deep");
    }
    ~DepthGuard() { --d_.depth_; }
    Decoder& d_;
  };

  std::string_view data_;
  size_t pos_ = 0;
  DecodeLimits limits_;
  size_t depth_ = 0;
  size_t elements_ = 0;
  std::string err_;
};

// DateTime of a system clock time, and the reverse.
DateTime ToDateTime(std::chrono::system_clock::time_point t);

}  // namespace scales::opcua
