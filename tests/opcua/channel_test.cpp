// The connection and secure channel against scripted peers: answers a real server never
// gives must end in an error, within the time-outs, never in a crash or a hang.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fake_server.h"
#include "opcua_test_util.h"
#include "scales/opcua/opcua_client.h"
#include "scales/opcua/ua_client.h"

using namespace scales::opcua;
using namespace std::chrono_literals;
using opcuatest::Peer;
using testing::HasSubstr;

namespace {

ChannelOptions shortOptions() {
  ChannelOptions o;
  o.connectTimeout = 300ms;
  o.requestTimeout = 300ms;
  return o;
}

// Reads Hello and OpenSecureChannel and answers both; the request id of the next MSG.
uint32_t handshake(Peer& p) {
  p.Read();
  p.Ack();
  auto opn = p.Read();
  p.OpenResponse(opn.requestId);
  return p.Read().requestId;
}

std::string errorMessage(uint32_t code, const std::string& reason) {
  Encoder e;
  e.U32(code);
  e.String(reason);
  return e.Buf();
}

TEST(Channel, HostileOrBrokenPeersEndInErrors) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> script;
    std::string want;
  };
  std::vector<Case> cases = {
      {"silent after connect", [](Peer& p) { p.Read(); }, "i/o timeout"},
      {"error instead of acknowledge",
       [](Peer& p) {
         p.Read();
         p.Send(opcuatest::ChunkBytes("ERR", 'F', errorMessage(0x80830000, "unknown endpoint")));
       },
       "BadTcpEndpointUrlInvalid (0x80830000): unknown endpoint"},
      {"receive buffer below the minimum",
       [](Peer& p) {
         p.Read();
         p.Ack(100);
       },
       "below the minimum"},
      {"closed after acknowledge",
       [](Peer& p) {
         p.Read();
         p.Ack();
         p.Read();
         p.Close();
       },
       "connection closed"},
      {"chunk of 2 GiB announced",
       [](Peer& p) {
         p.Read();
         p.Ack();
         p.Read();
         p.Send(std::string("OPNF\xff\xff\xff\x7f", 8));
       },
       "BadTcpMessageTooLarge"},
      {"unknown message type",
       [](Peer& p) {
         p.Read();
         p.Ack();
         p.Read();
         p.Send(opcuatest::ChunkBytes("XYZ", 'F', "abcd"));
       },
       "BadTcpMessageTypeInvalid"},
      {"garbage open answer",
       [](Peer& p) {
         p.Read();
         p.Ack();
         p.Read();
         p.Send(opcuatest::ChunkBytes("OPN", 'F', std::string("\x07\0\0\0\xff\xff\xff\x7f", 8)));
       },
       "decoding error"},
      {"silent after the channel is open", [](Peer& p) { handshake(p); }, "i/o timeout"},
      {"abort chunk",
       [](Peer& p) {
         uint32_t id = handshake(p);
         p.Msg(id, errorMessage(0x80100000, "busy"), 'A');
       },
       "BadTooManyOperations (0x80100000): busy"},
      {"service fault",
       [](Peer& p) {
         uint32_t id = handshake(p);
         p.Msg(id, opcuatest::ResponseHeaderBytes(ids::ServiceFault, 0x800B0000));
       },
       "BadServiceUnsupported"},
      {"answer for another request",
       [](Peer& p) {
         uint32_t id = handshake(p);
         p.Msg(id + 5, opcuatest::EndpointsResponse({}));
       },
       "while waiting for"},
      {"array longer than the message",
       [](Peer& p) {
         uint32_t id = handshake(p);
         std::string body = opcuatest::ResponseHeaderBytes(ids::GetEndpointsResponse);
         body += std::string("\xf0\xff\xff\x7f", 4);
         p.Msg(id, body);
       },
       "longer than the message"},
      {"deeply nested values",
       [](Peer& p) {
         uint32_t id = handshake(p);
         std::string body = opcuatest::ResponseHeaderBytes(ids::ReadResponse);
         body += std::string("\x01\0\0\0\x01", 5);  // one data value with a value
         body += std::string(5000, '\x18');         // variant in variant in ...
         p.Msg(id, body);
       },
       "nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opcuatest::FakeServer server(c.script);
    auto start = std::chrono::steady_clock::now();
    auto r = GetEndpoints(server.Url(), shortOptions());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
    EXPECT_LT(took, 10s);  // ended by the error or the time-out, never a hang
  }
}

TEST(Channel, AnswerInSeveralChunksIsReassembled) {
  EndpointDescription ep;
  ep.endpointUrl = "opc.tcp://fake:4840";
  ep.securityMode = MessageSecurityMode::None;
  ep.securityPolicyUri = std::string(kPolicyNone);
  ep.serverCertificate = std::string(3000, 'c');
  ep.userIdentityTokens = {{"anon", UserTokenType::Anonymous, "", "", ""}};
  opcuatest::FakeServer server([&](Peer& p) {
    uint32_t id = handshake(p);
    std::string body = opcuatest::EndpointsResponse({ep, ep});
    size_t third = body.size() / 3;
    p.Msg(id, body.substr(0, third), 'C');
    p.Msg(id, body.substr(third, third), 'C');
    p.Msg(id, body.substr(2 * third), 'F');
  });
  auto r = GetEndpoints(server.Url(), shortOptions());
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].serverCertificate, ep.serverCertificate);
  EXPECT_EQ((*r)[1].userIdentityTokens.at(0).policyId, "anon");
}

TEST(Channel, AnswerLargerThanTheLimitIsRefused) {
  opcuatest::FakeServer server([](Peer& p) {
    uint32_t id = handshake(p);
    for (int i = 0; i < 100; i++) p.Msg(id, std::string(60000, 'x'), 'C');
  });
  auto o = shortOptions();
  o.maxMessageSize = 1 << 20;
  auto r = GetEndpoints(server.Url(), o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("answer too large"));
}

TEST(Channel, EndpointUrls) {
  struct Case {
    std::string url, host, port;
  };
  for (const auto& c : std::vector<Case>{{"opc.tcp://10.0.0.5:4840", "10.0.0.5", "4840"},
                                         {"opc.tcp://plc.local:4841/UA/Scale", "plc.local", "4841"},
                                         {"opc.tcp://[::1]:4842", "::1", "4842"},
                                         {"opc.tcp://::1:4843", "::1", "4843"},
                                         {"opc.tcp://plc", "plc", "4840"}}) {
    auto a = ParseEndpointUrl(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error().Text();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
  }
  for (std::string bad : {"http://plc:4840", "opc.tcp://:4840", "opc.tcp://plc:port", "opc.tcp://plc:99999"}) {
    EXPECT_FALSE(ParseEndpointUrl(bad)) << bad;
  }
}

class Discovery : public opcuatest::OpcuaTest {};

TEST_F(Discovery, ServerWithoutBasic256Sha256EndpointFailsTheRequestOnly) {
  EndpointDescription none;
  none.endpointUrl = "opc.tcp://fake:4840";
  none.securityMode = MessageSecurityMode::None;
  none.securityPolicyUri = std::string(kPolicyNone);
  EndpointDescription legacy = none;
  legacy.securityMode = MessageSecurityMode::SignAndEncrypt;
  legacy.securityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
  legacy.serverCertificate = "cert";
  EndpointDescription signOnly = legacy;
  signOnly.securityMode = MessageSecurityMode::Sign;
  signOnly.securityPolicyUri = std::string(kPolicyBasic256Sha256);
  opcuatest::FakeServer server([&](Peer& p) {
    uint32_t id = handshake(p);
    p.Msg(id, opcuatest::EndpointsResponse({none, legacy, signOnly}));
  });
  auto client = NewOpcuaClient(opcuatest::Service(server.Port(), true), shortOptions(), cert_);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "Failed to find suitable endpoint");
  EXPECT_TRUE(log_->HasLine({"level=error", "Failed to find suitable endpoint"})) << log_->Text();
  // nothing was generated for a connection that never happened
  EXPECT_FALSE(std::filesystem::exists(cert_.cert));
}

TEST_F(Discovery, PlainServiceConnectsToItsAddressWithPolicyNone) {
  std::string hello, policy;
  opcuatest::FakeServer server([&](Peer& p) {
    hello = p.Read().body;
    p.Ack();
    policy = p.Read().policy;
  });
  auto client = NewOpcuaClient(opcuatest::Service(server.Port()), shortOptions(), cert_);
  ASSERT_FALSE(client);  // the peer stops after the channel request
  Decoder d(hello);
  d.Raw(20);  // version and limits
  EXPECT_EQ(d.String(), "opc.tcp://127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(policy, kPolicyNone);
  // no discovery and no certificate without TLS
  EXPECT_FALSE(log_->HasLine({"Loading cert/key"}));
  EXPECT_FALSE(std::filesystem::exists(cert_.cert));
}

TEST_F(Discovery, PlainConnectionToADeadPortIsAnErrorWithinTheTimeout) {
  auto start = std::chrono::steady_clock::now();
  auto client = NewOpcuaClient(opcuatest::Service(1), shortOptions(), cert_);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().Text(), HasSubstr("dial tcp 127.0.0.1:1"));
  EXPECT_TRUE(log_->HasLine({"level=warning", "dial tcp 127.0.0.1:1"})) << log_->Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
