// The SIWAREX and PTM drivers against the node-opcua controllers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "fake_server.h"
#include "opcua_test_util.h"
#include "scales/ptm/ptm.h"
#include "scales/registry.h"
#include "scales/siwarex/siwarex.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

namespace siwarex = scales::siwarex;
namespace ptm = scales::ptm;

// Short gaps keep the handshake tests quick, the silent controller above all, where every poll is
// used up. The number of polls stays at its default.
siwarex::Timing fastSiwarex() {
  siwarex::Timing t;
  t.requestGap = 5ms;
  t.pollInterval = 20ms;
  t.client = opcuatest::FastOptions();
  return t;
}

// Builds service records that point at a running controller, so a test can take a working record
// and spoil just the one field it is about.
class Drivers : public opcuatest::OpcuaTest {
 protected:
  configs::OPCUAService siwarexService(opcuatest::NodeController* sim, bool actual = false) {
    auto s = opcuatest::Service(sim->Port());
    s.ActualMode = actual;
    // The node names are filled by position, so their order must match the fields of
    // SIWAREX_Nodes; two swapped entries would still compile, as all are texts.
    s.Nodes = configs::SIWAREX_Nodes{sim->Node("RequestStatus"), sim->Node("IdProtocol"), sim->Node("Weight"),
                                     sim->Node("ActualWeightValue"), sim->Node("ErrorCode")};
    return s;
  }
  configs::OPCUAService ptmService(opcuatest::NodeController* sim) {
    auto s = opcuatest::Service(sim->Port());
    s.Type = "opcua_ptm";
    s.Nodes = configs::PTM_Nodes{sim->Node("ActualValue")};
    return s;
  }
  // Every call makes a new driver, so no state is carried between readings. Errors are passed on
  // unchanged because the tests inspect their text and type; on success the any_cast throws if the
  // driver returned another reading type.
  common::Result<siwarex::Scale_Type_SIWAREX> readSiwarex(const configs::OPCUAService& s,
                                                         siwarex::Timing t = fastSiwarex()) {
    siwarex::ScaleService svc(s, t);
    auto r = svc.RequestValue();
    if (!r) return common::Fail(r.error());
    return std::any_cast<siwarex::Scale_Type_SIWAREX>(*r);
  }
  // Current status of the SIWAREX controller as it reports it.
  std::string controllerStatus(opcuatest::NodeController* sim) { return sim->Command("status"); }
};

TEST_F(Drivers, SiwarexHandshakeResults) {
  REQUIRE_CONTROLLER(sim);
  struct Case {
    std::string result;
    double gross;
    std::string unit;
    double tara;
  };
  // The gross weight is brought to kg: 2.5 t becomes 2500 and 3000 g becomes 3, while an unknown
  // unit such as stone is left alone. A T result is a net weight, so its tare is added: 1200 + 300
  // = 1500. Blanks around the fields are ignored.
  std::vector<Case> cases = {
      {"B;1500.5;kg;T;0", 1500.5, "kg", 0},
      {"T;1200;kg;T;300", 1500, "kg", 300},
      {" B ; 2.5 ; t ; T ; 0.1 ", 2500, "kg", 0.1},  // tonnes; the tare stays in t
      {"B;3000;g;T;0", 3, "kg", 0},
      {"B;12;stone;T;1", 12, "stone", 1},
  };
  ASSERT_EQ(sim->Command("mode ok"), "ok mode ok");
  ASSERT_EQ(sim->Command("protocol 4711"), "ok protocol 4711");
  // The controller starts at 4711 and moves on by one per handshake, so the five cases must return
  // 4711 to 4715. A reading left over from an earlier request would show the wrong number.
  uint32_t protocol = 4711;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ASSERT_THAT(sim->Command("result " + c.result), testing::StartsWith("ok"));
    auto before = common::Now();
    auto r = readSiwarex(siwarexService(sim));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_DOUBLE_EQ(r->Weight_gross, c.gross);
    EXPECT_EQ(r->Unit, c.unit);
    EXPECT_DOUBLE_EQ(r->Tara, c.tara);
    EXPECT_EQ(r->IdProtocol, protocol++);
    EXPECT_GE(r->Timestamp, before);
  }
  // the gateway leaves the status at the answer; the next request starts with its reset
  EXPECT_THAT(controllerStatus(sim), HasSubstr("\"status\":30"));
}

TEST_F(Drivers, SiwarexControlSystemFailures) {
  REQUIRE_CONTROLLER(sim);
  struct Case {
    std::string mode;
    std::string want;
  };
  std::vector<Case> cases = {
      {"reject", "controlsystem rejected request with error code 7"},
      {"silent", "controlsystem did not respond in time"},
      {"refuse", "controlsystem did not accept requestStatus value"},
  };
  // Set once before the loop; only the reject case reports this number, in its error text.
  ASSERT_THAT(sim->Command("error-code 7"), testing::StartsWith("ok"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_THAT(sim->Command("mode " + c.mode), testing::StartsWith("ok"));
    auto t = fastSiwarex();
    auto start = std::chrono::steady_clock::now();
    auto r = readSiwarex(siwarexService(sim), t);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    // failures of the control system are plain errors, not connection errors
    EXPECT_EQ(r.error().As<scales::Error>(), nullptr);
    if (c.mode == "silent") {
      // Between pollCount polls lie pollCount - 1 waits, which is the least time the driver can
      // take before it gives up. The status still at 20 shows that the request was written but
      // never answered.
      EXPECT_GE(took, (t.pollCount - 1) * t.pollInterval);
      EXPECT_THAT(controllerStatus(sim), HasSubstr("\"status\":20"));
    }
  }
  // The last case left the controller refusing writes, so it is put back to answering.
  sim->Command("mode ok");
}

TEST_F(Drivers, SiwarexActualModeReadsTheCurrentWeightWithoutHandshake) {
  REQUIRE_CONTROLLER(sim);
  // a handshake would leave the silent controller at 20
  ASSERT_THAT(sim->Command("mode silent"), testing::StartsWith("ok"));
  {
    // A separate client sets the status to a known 0, so any request the driver might raise later
    // would be visible. The block ends this session before the driver opens its own.
    auto c = scales::opcua::NewOpcuaClient(siwarexService(sim), opcuatest::FastOptions());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->WriteValue(sim->Node("RequestStatus"), scales::opcua::Variant(uint16_t{0})));
    c->Close();
  }
  ASSERT_THAT(sim->Command("actual 812.4"), testing::StartsWith("ok"));
  auto r = readSiwarex(siwarexService(sim, true));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_DOUBLE_EQ(r->Weight_gross, 812.4);
  EXPECT_EQ(r->Unit, "kg");
  // The protocol number and the tare are part of the handshake result, which this mode does not
  // fetch, so both stay zero.
  EXPECT_EQ(r->IdProtocol, 0u);
  EXPECT_EQ(r->Tara, 0);
  EXPECT_THAT(controllerStatus(sim), HasSubstr("\"status\":0,"));

  // The node holds text that must be a number as a whole: neither a decimal comma nor a trailing
  // unit is accepted. The error quotes the text as received.
  ASSERT_THAT(sim->Command("actual 81,2 kg"), testing::StartsWith("ok"));
  auto bad = readSiwarex(siwarexService(sim, true));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid weight value: 81,2 kg");
  EXPECT_TRUE(log_->HasLine({"level=error", "Error converting weight to float"})) << log_->Text();
  sim->Command("mode ok");
}

// Wrong types are produced by pointing one node at another that does exist on the controller, so
// the read itself succeeds and only the type check can fail.
TEST_F(Drivers, NodesOfUnexpectedTypeOrUnknownAreErrors) {
  REQUIRE_CONTROLLER(sim);
  sim->Command("mode ok");
  struct Case {
    std::string name;
    std::function<void(configs::SIWAREX_Nodes&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Weight is a number", [&](auto& n) { n.Weight = sim->Node("IdProtocol"); }, "expected String"},
      {"IdProtocol is text", [&](auto& n) { n.IdProtocol = sim->Node("Weight"); }, "expected UInt32"},
      // the write of 10 comes back BadNodeIdUnknown
      {"RequestStatus unknown", [](auto& n) { n.RequestStatus = "ns=1;s=Nowhere"; },
       "controlsystem did not accept requestStatus value"},
      {"Weight unknown", [](auto& n) { n.Weight = "ns=1;s=Nowhere"; }, "BadNodeIdUnknown"},
      {"RequestStatus not a node id", [](auto& n) { n.RequestStatus = "Siwarex.RequestStatus"; }, "invalid node id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = siwarexService(sim);
    // The change is made to this round's own copy of the record, so no case sees the damage of the
    // one before.
    c.change(std::get<configs::SIWAREX_Nodes>(s.Nodes));
    auto r = readSiwarex(s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
  }
  // In actual mode the driver reads ActualWeightValue, so this is the entry to spoil here; the
  // Float node of the PTM controller stands in for the text.
  auto s = siwarexService(sim, true);
  std::get<configs::SIWAREX_Nodes>(s.Nodes).ActualWeightValue = sim->Node("ActualValue");
  auto r = readSiwarex(s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("of type Float, expected String"));

  auto p = ptmService(sim);
  // The same mix-up the other way round: the PTM driver wants a Float and is given the text node.
  std::get<configs::PTM_Nodes>(p.Nodes).ActualValue = sim->Node("ActualWeightValue");
  auto pr = ptm::ScaleService(p, ptm::Timing{opcuatest::FastOptions()}).RequestValue();
  ASSERT_FALSE(pr);
  EXPECT_THAT(pr.error().Text(), HasSubstr("of type String, expected Float"));
}

// Each number is sent to the controller as its shortest decimal text and must come back as the
// same 32-bit value. 0.1f therefore reads as about 0.100000001490116 and not as 0.1.
TEST_F(Drivers, PtmReadsTheFloatNode) {
  REQUIRE_CONTROLLER(sim);
  for (float v : {1234.5f, 0.1f, -3.25f}) {
    SCOPED_TRACE(v);
    ASSERT_THAT(sim->Command(fmt::format("value {}", v)), testing::StartsWith("ok"));
    auto r = ptm::ScaleService(ptmService(sim), ptm::Timing{opcuatest::FastOptions()}).RequestValue();
    ASSERT_TRUE(r) << r.error().Text();
    auto reading = std::any_cast<ptm::Scale_Type_PTM>(*r);
    // the nearest 64-bit value of the 32-bit number, not the decimal text
    EXPECT_EQ(reading.Weight_gross, static_cast<double>(v));
    // The PTM driver sets no time of its own, so the field keeps its default value.
    EXPECT_EQ(reading.Timestamp, common::SysTime{});
  }
  // Other tests on this controller expect to read 1234.5, so the value is restored.
  sim->Command("value 1234.5");
}

// A controller that publishes a non-finite weight gives no reading, only a read failure.
TEST_F(Drivers, PtmNonFiniteValueIsAReadFailure) {
  REQUIRE_CONTROLLER(sim);
  for (const char* v : {"Infinity", "-Infinity"}) {
    SCOPED_TRACE(v);
    ASSERT_THAT(sim->Command(fmt::format("value {}", v)), testing::StartsWith("ok"));
    auto r = ptm::ScaleService(ptmService(sim), ptm::Timing{opcuatest::FastOptions()}).RequestValue();
    ASSERT_FALSE(r);
    const auto* e = r.error().As<ptm::Error>();
    // The outer error carries the driver's code, and the reason for the refusal sits in Raw. Both
    // are checked, as callers can branch on the code alone.
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(e->Code, scales::ErrorCodeReadFailure);
    ASSERT_TRUE(e->Raw);
    EXPECT_THAT(e->Raw->Text(), HasSubstr("not a finite number"));
  }
  sim->Command("value 1234.5");
}

TEST_F(Drivers, UnreachableControllerIsAConnectionError) {
  REQUIRE_CONTROLLER(sim);
  auto dead = siwarexService(sim);
  // Only the port is changed, to one where no listener is expected, so the record is otherwise
  // valid and the failure can only come from connecting.
  dead.Port = "1";
  auto t = fastSiwarex();
  auto r = siwarex::ScaleService(dead, t).RequestValue();
  ASSERT_FALSE(r);
  const auto* e = r.error().As<siwarex::Error>();
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Code, scales::ErrorCodeConnection);
  EXPECT_EQ(e->Message, "Error connecting to scale");
  ASSERT_TRUE(e->Raw);
  EXPECT_THAT(e->Raw->Text(), HasSubstr("dial tcp 127.0.0.1:1"));
  // The full text holds only the code and the message. The dial error is not part of it and has to
  // be taken from Raw, as above.
  EXPECT_EQ(r.error().Text(), "Code: 40, \nMessage: Error connecting to scale");

  auto deadPtm = ptmService(sim);
  deadPtm.Port = "1";
  auto pr = ptm::ScaleService(deadPtm, ptm::Timing{opcuatest::FastOptions()}).RequestValue();
  ASSERT_FALSE(pr);
  ASSERT_NE(pr.error().As<ptm::Error>(), nullptr);
  EXPECT_EQ(pr.error().As<ptm::Error>()->Code, scales::ErrorCodeConnection);

  // CheckConnection is a TCP probe, no session
  EXPECT_TRUE(siwarex::ScaleService(siwarexService(sim), t).CheckConnection());
  EXPECT_FALSE(siwarex::ScaleService(dead, t).CheckConnection());
  EXPECT_TRUE(ptm::ScaleService(ptmService(sim)).CheckConnection());
  EXPECT_TRUE(log_->HasLine({"level=warning", "Error connecting to scale: "})) << log_->Text();
}

TEST_F(Drivers, MadeFromTheServiceListWithTheGivenLimitsAndCertificate) {
  REQUIRE_CONTROLLER(sim);
  auto sw = siwarexService(sim);
  auto pt = ptmService(sim);
  scales::DriverSettings t;
  t.opcua.connect = 5s;
  t.opcua.request = 5s;
  t.opcua.cert = cert_;
  // Output written while the drivers are made is captured and thrown away to keep it out of the
  // test log.
  testing::internal::CaptureStdout();
  // The driver is chosen by which node set the record holds: SIWAREX_Nodes gives the one,
  // PTM_Nodes the other.
  auto a = scales::NewNodeService(sw.Nodes, sw, t);
  auto b = scales::NewNodeService(pt.Nodes, pt, t);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*a)->TypeName(), "siwarex.ScaleService");
  EXPECT_EQ((*b)->TypeName(), "ptm.ScaleService");
  EXPECT_EQ(std::get<configs::OPCUAService>((*b)->Record()).Identifier, pt.Identifier);

  sim->Command("mode ok");
  sim->Command("result B;10;kg;T;0");
  auto ra = (*a)->RequestValue();
  auto rb = (*b)->RequestValue();
  ASSERT_TRUE(ra) << ra.error().Text();
  ASSERT_TRUE(rb) << rb.error().Text();
  EXPECT_EQ(std::any_cast<siwarex::Scale_Type_SIWAREX>(*ra).Weight_gross, 10);
  // Nothing in this test sets the PTM value; it relies on the controller standing at 1234.5, which
  // the tests that change it restore.
  EXPECT_EQ(std::any_cast<ptm::Scale_Type_PTM>(*rb).Weight_gross, 1234.5);

  // A secured connection generates our pair where the given options say.
  auto secured = ptmService(sim);
  secured.TLSEnabled = true;
  secured.Username = opcuatest::kUser;
  secured.Password = opcuatest::kPassword;
  auto tls = scales::DriverFor(secured, t);
  ASSERT_TRUE(tls) << tls.error().Text();
  auto rt = (*tls)->RequestValue();
  ASSERT_TRUE(rt) << rt.error().Text() << "\n" << log_->Text();
  // The certificate did not have to be supplied: once the secured reading has succeeded, the file
  // must exist at the path given in the settings.
  EXPECT_TRUE(std::filesystem::exists(cert_.cert));

  // A controller that never acknowledges the Hello fails within the given connect limit,
  // not the 10 s default.
  opcuatest::FakeServer mute([](opcuatest::Peer& p) {
    // The first read takes the Hello. The second has nothing to return and keeps the connection
    // open without an answer until the client leaves or five seconds pass.
    p.Read();
    p.Read();
  });
  auto deaf = opcuatest::Service(mute.Port());
  deaf.Nodes = pt.Nodes;
  // The limit is lowered only now, so the drivers made earlier are unaffected. The bound of 4 s
  // lies below the request limit of 5 s as well, so finishing in time shows that the connect limit
  // was the one applied.
  t.opcua.connect = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto rd = scales::DriverFor(deaf, t).value()->RequestValue();
  ASSERT_FALSE(rd);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << rd.error().Text();
}

// A commissioning sample reads one node and raises no request on the controller.
TEST_F(Drivers, SampleReadsOneNodeAndWritesNothing) {
  REQUIRE_CONTROLLER(sim);
  sim->Command("actual 77.5");
  // The whole status report is kept and compared at the end, so a request raised by any of the
  // samples would show up.
  const std::string before = controllerStatus(sim);
  auto dead = siwarexService(sim);
  dead.Port = "1";
  auto unset = siwarexService(sim);
  // An empty node id counts as not configured. The expected error still names the security in use,
  // so the connection is made before the missing node is reported.
  std::get<configs::SIWAREX_Nodes>(unset.Nodes).Weight.clear();
  struct Case {
    std::string name;
    std::shared_ptr<scales::Service> driver;
    std::string want;  // the sample, or the start of the error
    bool ok;
  } cases[] = {
      {"ptm", std::make_shared<ptm::ScaleService>(ptmService(sim), ptm::Timing{opcuatest::FastOptions()}),
       "security None, anonymous; ActualValue = 1234.5", true},
      {"siwarex actual", std::make_shared<siwarex::ScaleService>(siwarexService(sim, true), fastSiwarex()),
       "security None, anonymous; ActualWeightValue = 77.5", true},
      {"siwarex result", std::make_shared<siwarex::ScaleService>(siwarexService(sim), fastSiwarex()),
       "security None, anonymous; Weight = ", true},
      {"unreachable", std::make_shared<siwarex::ScaleService>(dead, fastSiwarex()), "connect: dial tcp 127.0.0.1:1",
       false},
      {"node unset", std::make_shared<siwarex::ScaleService>(unset, fastSiwarex()),
       "security None, anonymous; node Weight is not configured", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.driver->Sample();
    // The outcome is compared with the expected one, not just required to succeed, since two cases
    // must fail; the message then shows whichever text came back.
    ASSERT_EQ(static_cast<bool>(got), c.ok) << (got ? *got : got.error().Text());
    EXPECT_THAT(got ? *got : got.error().Text(), testing::StartsWith(c.want));
  }
  EXPECT_EQ(controllerStatus(sim), before);
}

// These tests call the parser directly and need no controller; the base class is used for its
// captured log.
class SiwarexParse : public opcuatest::OpcuaTest {};

TEST_F(SiwarexParse, ResultTexts) {
  struct Case {
    std::string raw;
    std::string err;  // empty: success
    // The defaults let a failing row give just the raw text and the error.
    double gross = 0, tara = 0;
    std::string unit = "";
  };
  // There must be exactly five fields, and the letters are case-sensitive. Fields are checked one
  // after another, and the error names the first bad one with its text. Weights follow the same
  // sum as in the handshake, 1200 + 300 = 1500, but stay in the unit received.
  std::vector<Case> cases = {
      {"B;1500.5;kg;T;0", "", 1500.5, 0, "kg"},
      {"T;1200;kg;T;300", "", 1500, 300, "kg"},
      {"B;2.5;t;T;0.1", "", 2.5, 0.1, "t"},  // parseScale does not convert
      {"N;1200;kg;T;300", "invalid weight type: N"},
      {"b;1200;kg;T;300", "invalid weight type: b"},
      {"B;1200;kg;T", "invalid scale data: B;1200;kg;T"},
      {"B;1;kg;T;0;extra", "invalid scale data: B;1;kg;T;0;extra"},
      {"", "invalid scale data: "},
      {"B;12,5;kg;T;0", "invalid weight value: 12,5"},
      {"B;;kg;T;0", "invalid weight value: "},
      {"B;1;kg;B;0", "invalid tara type: B"},
      {"B;1;kg;T;x", "invalid tara value: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The protocol number is not in the text; the caller hands it over and it must reappear
    // unchanged in the reading, hence the arbitrary 99.
    auto r = siwarex::parseScale(99, c.raw);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_DOUBLE_EQ(r->Weight_gross, c.gross);
    EXPECT_DOUBLE_EQ(r->Tara, c.tara);
    EXPECT_EQ(r->Unit, c.unit);
    EXPECT_EQ(r->IdProtocol, 99u);
  }
  // The log writes the message in quotes and escapes the inner ones, so the expected text contains
  // a backslash before each quote.
  EXPECT_TRUE(log_->HasLine({"level=error", "Error converting tara to float: parsing \\\"x\\\": invalid syntax"})) << log_->Text();
}

}  // namespace
