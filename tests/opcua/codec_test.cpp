// Binary encoding, node id texts and status code texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scales/opcua/status_codes.h"
#include "scales/opcua/ua_binary.h"
#include "scales/opcua/ua_services.h"
#include "scales/opcua/ua_types.h"

using namespace scales::opcua;
using testing::HasSubstr;

namespace {

// Each byte becomes exactly two lowercase digits, so 0x0a gives "0a". Going through unsigned char
// makes bytes from 0x80 up format as positive numbers.
std::string hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Every accepted text is parsed, checked field by field, formatted and parsed again, so the
// canonical text must lead back to an equal id.
TEST(NodeIdText, StandardForms) {
  struct Case {
    std::string text;
    uint16_t ns;
    NodeId::Kind kind;
    uint32_t numeric;
    std::string id;         // string or opaque bytes
    std::string canonical;  // the text FormatNodeId gives back
  };
  // The rows pin the limits and the normal form: ns=0 is dropped on output, a GUID comes back in
  // upper case, and 65535 and 4294967295 are the largest namespace and number. In
  // "ns=1;s=Line;1=Weight" only the first semicolon separates; the later one belongs to the
  // identifier.
  std::vector<Case> cases = {
      {"i=2258", 0, NodeId::Kind::Numeric, 2258, "", "i=2258"},
      {"ns=0;i=85", 0, NodeId::Kind::Numeric, 85, "", "i=85"},
      {"ns=3;s=Scale.Weight", 3, NodeId::Kind::String, 0, "Scale.Weight", "ns=3;s=Scale.Weight"},
      {"ns=1;s=Line;1=Weight", 1, NodeId::Kind::String, 0, "Line;1=Weight", "ns=1;s=Line;1=Weight"},
      {"ns=65535;i=4294967295", 65535, NodeId::Kind::Numeric, 4294967295u, "", "ns=65535;i=4294967295"},
      {"ns=2;b=AQID", 2, NodeId::Kind::Opaque, 0, "\x01\x02\x03", "ns=2;b=AQID"},
      {"ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63", 1, NodeId::Kind::Guid, 0, "",
       "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseNodeId(c.text);
    ASSERT_TRUE(id) << id.error().Text();
    EXPECT_EQ(id->ns, c.ns);
    EXPECT_EQ(id->kind, c.kind);
    if (c.kind == NodeId::Kind::Numeric) {
      EXPECT_EQ(id->numeric, c.numeric);
    } else if (c.kind != NodeId::Kind::Guid) {
      EXPECT_EQ(id->text, c.id);
    }
    EXPECT_EQ(FormatNodeId(*id), c.canonical);
    EXPECT_EQ(*ParseNodeId(FormatNodeId(*id)), *id);
  }
  // Without a prefix the namespace part may be missing altogether. The first three GUID groups
  // fill data1 to data3 as numbers, while the last two are kept as eight bytes in the order they
  // are written.
  auto g = ParseNodeId("g=72962B91-FA75-4AE6-8D28-B404DC7DAF63");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->guid.data1, 0x72962B91u);
  EXPECT_EQ(g->guid.data2, 0xFA75);
  EXPECT_EQ(g->guid.data3, 0x4AE6);
  EXPECT_EQ(g->guid.data4, (std::array<uint8_t, 8>{0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}));

  // Two of these are just one past the range: 4294967296 does not fit 32 bits and 65536 does not
  // fit 16. An empty identifier as in "ns=1;s=" is refused too.
  for (std::string bad : {"", "2258", "i=", "i=abc", "i=-1", "i=4294967296", "ns=;i=1", "ns=65536;i=1", "ns=1",
                          "ns=1;s=", "x=1", "nsu=urn:plant;s=A", "g=1234", "b=@@", "b=A", "ns=1 ;i=3"}) {
    auto r = ParseNodeId(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_THAT(r.error().Text(), HasSubstr("invalid node id")) << bad;
    }
  }
}

// The encoder has to pick the shortest form that holds both parts. 300 is 0x012c, so as a number
// in namespace 1 it is written 2c01, low byte first; as a namespace it no longer fits one byte and
// forces the long form starting with 02.
TEST(Binary, NodeIdsUseTheCompactForms) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"i=13", "000d"},
      {"ns=1;i=300", "01012c01"},
      {"ns=300;i=1", "022c0101000000"},
      {"i=70000", "020000701101 00"},
      {"ns=1;s=AB", "030100020000004142"},
  };
  for (auto& c : cases) {
    // Blanks in the expected hex are only for reading and must go before the comparison, which is
    // why the loop takes the cases by non-const reference.
    std::erase(c.bytes, ' ');
    Encoder e;
    e.Node(*ParseNodeId(c.text));
    EXPECT_EQ(hex(e.Buf()), c.bytes) << c.text;
    Decoder d(e.Buf());
    EXPECT_EQ(d.Node(), *ParseNodeId(c.text));
    EXPECT_TRUE(d.Ok());
  }
}

TEST(Binary, WriteOfAnUnsigned16BitValueCarriesOnlyAUInt16Variant) {
  DataValue dv;
  dv.hasValue = true;
  dv.value = Variant(uint16_t{10});
  RequestHeader h;
  // The expected tail splits into 03 0300 03000000 526571 for the node "Req" in namespace 3,
  // 0d000000 for the attribute, ffffffff for the null range, and 01 05 0a00 for the value.
  // Comparing only the end leaves the request header out of the test.
  std::string body = EncodeWriteRequest(h, *ParseNodeId("ns=3;s=Req"), kAttributeValue, dv);
  // ... node id, attribute 13, null index range, then mask 01 (value only), type 05, 10
  EXPECT_THAT(hex(body), testing::EndsWith("030300030000005265710d000000ffffffff" "01050a00"));
}

TEST(Binary, VariantsRoundTrip) {
  std::vector<Variant> values = {
      Variant(true),
      Variant(int8_t{-5}),
      Variant(uint16_t{65535}),
      Variant(int32_t{-123456}),
      Variant(uint32_t{4000000000u}),
      Variant(int64_t{-1}),
      Variant(1234.5f),
      Variant(0.1),
      Variant(std::string("B;1500.5;kg;T;0")),
      Variant(std::string()),
      Variant(StatusCode{kBadNodeIdUnknown}),
      Variant(LocalizedText{"de", "Waage"}),
      Variant(QualifiedName{2, "Weight"}),
      Variant(*ParseNodeId("ns=4;g=72962b91-fa75-4ae6-8d28-b404dc7daf63")),
      Variant::Array(BuiltinType::UInt16, {Variant(uint16_t{1}), Variant(uint16_t{2})}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(VariantTypeName(v));
    Encoder e;
    e.Value(v);
    Decoder d(e.Buf());
    Variant back = d.Value();
    ASSERT_TRUE(d.Ok()) << d.Err();
    // Nothing may be left over: a decoder that stopped short would make the next field of a real
    // message start at the wrong byte.
    EXPECT_EQ(d.Remaining(), 0u);
    EXPECT_EQ(back.type, v.type);
    EXPECT_EQ(back.isArray, v.isArray);
    // Values are compared through their text, which looks the same for equal numbers of different
    // types; the type and array checks above close that gap.
    EXPECT_EQ(FormatVariant(back), FormatVariant(v));
  }
}

TEST(Binary, DefaultTextOfValues) {
  EXPECT_EQ(FormatVariant(Variant(uint16_t{7})), "7");
  EXPECT_EQ(FormatVariant(Variant(int32_t{-7})), "-7");
  EXPECT_EQ(FormatVariant(Variant(12.5f)), "12.5");
  EXPECT_EQ(FormatVariant(Variant(1200.0)), "1200");
  EXPECT_EQ(FormatVariant(Variant("E17")), "E17");
  EXPECT_EQ(FormatVariant(Variant(true)), "true");
  EXPECT_EQ(FormatVariant(Variant()), "<nil>");
  EXPECT_EQ(FormatVariant(Variant::Array(BuiltinType::Int32, {Variant(int32_t{1}), Variant(int32_t{2})})), "[1 2]");
  // The name comes from the element type given to the array, since there is no element to take it
  // from.
  EXPECT_EQ(VariantTypeName(Variant::Array(BuiltinType::Float, {})), "[]Float");
}

TEST(Binary, HostileInputStaysBounded) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // The lengths are passed explicitly because several literals contain zero bytes, at which a
  // plain C string would end. The string case, for example, announces 16 bytes but carries only
  // two.
  std::vector<Case> cases = {
      {"truncated scalar", std::string("\x07\x01\x02", 3), "message too short"},
      {"string longer than the message", std::string("\x0c\x10\0\0\0ab", 7), "message too short"},
      {"negative string length", std::string("\x0c\xfe\xff\xff\xff", 5), "negative string length"},
      {"array of 2^31 elements", std::string("\x87\xff\xff\xff\x7f", 5), "longer than the message"},
      {"array of nulls", std::string("\x80\x05\0\0\0", 5), "array of null values"},
      {"unknown built-in type", std::string("\x1f", 1), "invalid built-in type 31"},
      {"dimensions on a scalar", std::string("\x47\0\0\0\0", 5), "array dimensions on a scalar"},
      {"bad node id encoding", std::string("\x11\x09", 2), "invalid node id encoding"},
      {"nested too deep", std::string(100, '\x18'), "nesting too deep"},
  };
  for (const auto& c : cases) {
    Decoder d(c.bytes);
    // The returned value is ignored: a failure is recorded in the decoder and read through Ok and
    // Err.
    d.Value();
    EXPECT_FALSE(d.Ok()) << c.name;
    EXPECT_THAT(d.Err(), HasSubstr(c.want)) << c.name;
  }
  // the element budget covers all arrays of a message together
  Encoder e;
  for (int i = 0; i < 3; i++) {
    e.U8(0x83);  // array of Byte
    e.I32(40);
    e.Raw(std::string(40, 'x'));
  }
  // With a budget of 100 elements the first two arrays reach 80 and pass; the third would bring
  // the sum to 120 and is refused, although 40 alone would fit.
  Decoder d(e.Buf(), DecodeLimits{16, 100});
  d.Value();
  d.Value();
  EXPECT_TRUE(d.Ok());
  d.Value();
  EXPECT_THAT(d.Err(), HasSubstr("too many array elements (120)"));
}

// The name is looked up without the low 16 bits, while the number is printed whole. A code with no
// known name falls back to "StatusCode" and its number.
TEST(StatusCodes, TextsNameTheCode) {
  EXPECT_EQ(StatusCodeText(kBadNodeIdUnknown), "BadNodeIdUnknown (0x80340000)");
  EXPECT_EQ(StatusCodeText(kBadTypeMismatch), "BadTypeMismatch (0x80740000)");
  EXPECT_EQ(StatusCodeText(0x801F0000), "BadUserAccessDenied (0x801F0000)");
  EXPECT_EQ(StatusCodeText(0x80340400), "BadNodeIdUnknown (0x80340400)");  // info bits kept in the number
  EXPECT_EQ(StatusCodeText(kGood), "Good (0x00000000)");
  EXPECT_EQ(StatusCodeText(0x80FF0000), "StatusCode (0x80FF0000)");
  // The error keeps the code as a typed detail beside its text, so callers can test the number
  // instead of searching the message.
  auto e = StatusError(kBadNotWritable, "write");
  EXPECT_EQ(e.Text(), "write: BadNotWritable (0x803B0000)");
  ASSERT_NE(e.As<StatusCodeDetail>(), nullptr);
  EXPECT_EQ(e.As<StatusCodeDetail>()->code, kBadNotWritable);
}

}  // namespace
