/*
 * Checks how a configured service record becomes a scale driver and how the drivers present their
 * readings. The tests install a service list, dispatch by identifier, and then look at the
 * driver's concrete type, its measurement, its capture code or a reading from a simulated scale.
 * The list is shared by the whole process, so the fixture empties it after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configs/service_config.h"
#include "scale_test_util.h"
#include <cmath>
#include <limits>

#include "scales/ptm/ptm.h"
#include "scales/registry.h"
#include "scales/rhewa/rhewa.h"
#include "scales/rlws/rlws.h"
#include "scales/siwarex/siwarex.h"
#include "scales/systec_toledo/systec_toledo.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

class Registry : public testing::Test {
 protected:
  void TearDown() override { configs::SetServiceConfigInstance({}); }
  common::Result<std::shared_ptr<scales::Service>> dispatch(const std::string& id, const scales::DriverSettings& t = {}) {
    // Standard output is captured because dispatching an OPC UA service prints a debug line that
    // is itself checked. The capture has to end before returning, since GoogleTest permits only
    // one at a time.
    testing::internal::CaptureStdout();
    auto r = scales::NewService(id, t);
    out_ = testing::internal::GetCapturedStdout();
    return r;
  }
  // Holds the output of the latest dispatch only, so a test checks it before dispatching again.
  std::string out_;
};

// The protocol of the record decides the driver, and "tcp" stands for the Rhewa one. The casts
// check the concrete class, and the cameras and alibi mode show that the record's settings arrive
// in the driver.
TEST_F(Registry, PicksTheDriverByRecordKind) {
  configs::SetServiceConfigInstance({{
      {{"identifier", "t"}, {"protocol", "toledo"}},
      {{"identifier", "r"}, {"protocol", "tcp"}, {"cameras", json::array({{{"position", "front"}, {"slot", 1}}})}},
      {{"identifier", "l"}, {"protocol", "rlws"}, {"alibi_mode", true}},
  }});
  auto t = dispatch("t");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_NE(dynamic_cast<scales::systec_toledo::ScaleService*>(t->get()), nullptr);
  auto r = dispatch("r");
  ASSERT_TRUE(r);
  auto* rhewa = dynamic_cast<scales::rhewa::ScaleService*>(r->get());
  ASSERT_NE(rhewa, nullptr);
  EXPECT_EQ((*r)->TypeName(), "rhewa.ScaleService");
  // the cameras of the service travel with the driver
  EXPECT_EQ(configs::CamerasOf((*r)->Record()).at(0).Position, "front");
  auto l = dispatch("l");
  ASSERT_TRUE(l);
  auto* rlws = dynamic_cast<scales::rlws::ScaleService*>(l->get());
  ASSERT_NE(rlws, nullptr);
  EXPECT_TRUE(rlws->Config.AlibiMode);

  // every dispatch makes a new object
  EXPECT_NE(dispatch("t")->get(), t->get());
}

// Two different failures share the prefix "unknown service type": an identifier that is not in the
// list, and a listed service whose protocol has no driver.
TEST_F(Registry, LookupFailures) {
  configs::SetServiceConfigInstance({{{{"identifier", "m"}, {"protocol", "modbus"}}}});
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"nope", "unknown service type service with ID nope not found"},
      {"m", "unknown service type unknown protocol: modbus"},
  };
  for (const auto& c : cases) {
    auto r = dispatch(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST_F(Registry, OPCUAServicesGoThroughTheNodeSet) {
  configs::SetServiceConfigInstance({{
      {{"identifier", "p"}, {"protocol", "opcua_ptm"}},
      {{"identifier", "s"}, {"protocol", "opcua_siwarex"}, {"nodes", {{"RequestStatus", "ns=3;s=Req"}}}},
  }});
  auto p = dispatch("p");
  // The debug line shows which node set was chosen. Nodes that are not configured are printed as
  // empty strings.
  EXPECT_THAT(out_, HasSubstr("DEBUG: opcuaService.Nodes: configs.PTM_Nodes{ActualValue:\"\"} (Type: configs.PTM_Nodes)\n"));
  auto s = dispatch("s");
  EXPECT_THAT(out_, HasSubstr("configs.SIWAREX_Nodes{RequestStatus:\"ns=3;s=Req\", IdProtocol:\"\""));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->TypeName(), "ptm.ScaleService");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->TypeName(), "siwarex.ScaleService");

  testing::internal::CaptureStdout();
  // A service without any node set cannot be reached through the list above, so the function is
  // called directly and its output captured by hand.
  auto none = scales::NewNodeService(configs::Nodes{}, configs::OPCUAService{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEBUG: opcuaService.Nodes: <nil> (Type: <nil>)\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unknown node type: <nil>");
}

// What the capture and the cameras ask of a driver: its kind, and its reading as a measurement
// that the capture numbers by a sequence row where the scale numbers nothing.
TEST_F(Registry, DriversMeasureTheirReadings) {
  configs::SetServiceConfigInstance({{
      {{"identifier", "r"}, {"protocol", "tcp"}},
      {{"identifier", "t"}, {"protocol", "toledo"}},
      {{"identifier", "l"}, {"protocol", "rlws"}},
      {{"identifier", "a"}, {"protocol", "rlws"}, {"alibi_mode", true}},
      {{"identifier", "s"}, {"protocol", "opcua_siwarex"}},
      {{"identifier", "p"}, {"protocol", "opcua_ptm"}},
  }});
  scales::rhewa::Scale_Type_RHEWA rhewa;
  rhewa.Weight_gross = 1234.567;
  rhewa.SeqNumber = 77;
  scales::rlws::Scale_Type_RLWS rlws;
  rlws.Weight = 2500;
  scales::rlws::Scale_Type_RLWS numbered = rlws;
  numbered.SeqNumber = 57;
  scales::siwarex::Scale_Type_SIWAREX siwarex;
  siwarex.Weight_gross = 1200;
  // Larger than a signed 32-bit number can hold (2147483647), so the sequence number must be
  // widened on its way into the measurement.
  siwarex.IdProtocol = 4000000000u;
  scales::ptm::Scale_Type_PTM ptm;
  ptm.Weight_gross = 10.5;
  struct Case {
    const char* id;
    const char* kind;
    scales::Reading reading;
    const char* text;
    // No value means that the scale numbers nothing, which differs from 0: the RLWS reading
    // without a number gives no value normally, but 0 in alibi mode.
    std::optional<std::int64_t> seq;
    // The rounded text read back as a number: 1234.567 becomes "1234.57" and is therefore sent as
    // 1234.57.
    double weight;  // as the text reads
  } cases[] = {
      {"r", "rhewa", rhewa, "1234.57", 77, 1234.57},
      {"t", "systec_toledo", scales::systec_toledo::Scale_Type_Systec{"+12.30"}, "+12.30", std::nullopt, 12.3},
      {"l", "rlws", rlws, "2500.00", std::nullopt, 2500},
      {"l", "rlws", numbered, "2500.00", 57, 2500},
      {"a", "rlws", rlws, "2500.00", 0, 2500},  // alibi mode numbers every weighing
      {"s", "opcua_siwarex", siwarex, "1200", 4000000000, 1200},
      {"p", "opcua_ptm", ptm, "10.50", std::nullopt, 10.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto d = dispatch(c.id);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ((*d)->Kind(), c.kind);
    auto m = (*d)->Measure(c.reading);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(scales::WeightText(*m), c.text);
    EXPECT_EQ(m->seqNumber, c.seq);
    EXPECT_DOUBLE_EQ(scales::WeightAsSent(*m), c.weight);
  }
  // the sequence row keeps the reading's own precision
  EXPECT_DOUBLE_EQ(dispatch("r").value()->Measure(rhewa)->weight, 1234.567);

  auto systec = dispatch("t").value();
  // The Systec reading is text from the scale, so it can fail to parse. The detail keeps the
  // offending text for the caller.
  auto letters = systec->Measure(scales::systec_toledo::Scale_Type_Systec{"12x5"});
  ASSERT_FALSE(letters);
  ASSERT_NE(letters.error().As<scales::WeightTextDetail>(), nullptr);
  EXPECT_EQ(letters.error().As<scales::WeightTextDetail>()->text, "12x5");
  auto wrongType = systec->Measure(rhewa);
  ASSERT_FALSE(wrongType);
  // A reading of another driver's type also fails, but without the text detail, because no weight
  // text was ever read.
  EXPECT_EQ(wrongType.error().As<scales::WeightTextDetail>(), nullptr);

  // A weight that is no finite number once converted (1e306 t in kg) fails every driver's
  // measurement as a text that is not a number does.
  const double inf = std::numeric_limits<double>::infinity();
  auto rhewaInf = rhewa;
  rhewaInf.Weight_gross = inf;
  auto rlwsInf = rlws;
  rlwsInf.Weight = -inf;
  auto siwarexInf = siwarex;
  siwarexInf.Weight_gross = inf;
  auto ptmNaN = ptm;
  ptmNaN.Weight_gross = std::numeric_limits<double>::quiet_NaN();
  // Infinite and undefined weights fail as invalid syntax, while "1e400" is a well-formed number
  // beyond the range of a double and gets its own message.
  const struct {
    const char* id;
    scales::Reading reading;
    const char* text;
    const char* error;
  } notFinite[] = {
      {"r", rhewaInf, "inf", "parsing \"inf\": invalid syntax"},
      {"l", rlwsInf, "-inf", "parsing \"-inf\": invalid syntax"},
      {"s", siwarexInf, "inf", "parsing \"inf\": invalid syntax"},
      {"p", ptmNaN, "nan", "parsing \"nan\": invalid syntax"},
      {"t", scales::systec_toledo::Scale_Type_Systec{"1e400"}, "1e400", "parsing \"1e400\": value out of range"},
  };
  for (const auto& c : notFinite) {
    SCOPED_TRACE(c.id);
    auto m = dispatch(c.id).value()->Measure(c.reading);
    ASSERT_FALSE(m);
    const auto* detail = m.error().As<scales::WeightTextDetail>();
    ASSERT_NE(detail, nullptr) << m.error().Text();
    EXPECT_EQ(detail->text, c.text);
    EXPECT_EQ(m.error().Text(), c.error);
  }
}

// Only the Rhewa driver's codes decide a capture's answer.
TEST_F(Registry, CaptureCodesComeFromTheRhewaDriverOnly) {
  configs::SetServiceConfigInstance({{{{"identifier", "r"}, {"protocol", "tcp"}},
                                      {{"identifier", "t"}, {"protocol", "toledo"}}}});
  const auto timeout = scales::MakeError<scales::rhewa::Error>(scales::ErrorCodeReadTimeout, "timeout");
  // The code is found although the error is wrapped in another one, so callers may add context
  // without losing it.
  EXPECT_EQ(dispatch("r").value()->CaptureCode(common::Error::Wrap("outer", timeout)), scales::ErrorCodeReadTimeout);
  EXPECT_EQ(dispatch("r").value()->CaptureCode(common::Error("plain")), std::nullopt);
  const auto systec = scales::MakeError<scales::systec_toledo::Error>(scales::ErrorCodeReadTimeout, "timeout");
  // The same code inside the Systec driver's error type yields nothing, so the code's value alone
  // does not decide.
  EXPECT_EQ(dispatch("t").value()->CaptureCode(systec), std::nullopt);
}

TEST_F(Registry, DispatchedDriversReadWithTheGivenTimeouts) {
  scalesim::Options o;
  o.weight = 1500;
  auto sim = testutil::StartSim(o);
  auto silent = o;
  silent.fault = scalesim::Fault::Silent;
  auto quiet = testutil::StartSim(silent);
  configs::SetServiceConfigInstance({{
      {{"identifier", "ok"}, {"protocol", "tcp"}, {"ip_address", "127.0.0.1"}, {"port", sim->Port()}},
      {{"identifier", "mute"}, {"protocol", "tcp"}, {"ip_address", "127.0.0.1"}, {"port", quiet->Port()}},
  }});
  auto t = testutil::FastTimeouts();
  // Kept short because the mute scale uses it up in full; the value returns in the expected
  // message.
  t.read = 100ms;

  auto ok = dispatch("ok", t);
  ASSERT_TRUE(ok) << ok.error().Text();
  auto reading = (*ok)->RequestValue();
  ASSERT_TRUE(reading) << reading.error().Text();
  EXPECT_EQ(std::any_cast<scales::rhewa::Scale_Type_RHEWA>(*reading).Weight_gross, 1500);

  auto mute = dispatch("mute", t);
  // Dispatching succeeds even for a scale that never answers. The failure appears only when a
  // value is requested.
  ASSERT_TRUE(mute);
  auto r = (*mute)->RequestValue();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<scales::rhewa::Error>(), nullptr);
  EXPECT_EQ(r.error().As<scales::rhewa::Error>()->Message, "timeout after 100ms");
}

// Dispatches from several threads while the list is replaced never fail for a listed service.
TEST_F(Registry, DispatchWhileTheListIsReplaced) {
  // Both lists contain x and y, but in swapped order and with other protocols. A reader that mixed
  // the two, for example by keeping a position from one list, could miss a service.
  configs::ServiceConfig a{{{{"identifier", "x"}, {"protocol", "tcp"}}, {{"identifier", "y"}, {"protocol", "rlws"}}}};
  configs::ServiceConfig b{{{{"identifier", "y"}, {"protocol", "toledo"}}, {{"identifier", "x"}, {"protocol", "rlws"}}}};
  configs::SetServiceConfigInstance(a);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // One capture spans all threads, and NewService is called directly: the fixture's dispatch would
  // start overlapping captures and write out_ from several threads.
  testing::internal::CaptureStdout();
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!scales::NewService("x") || !scales::NewService("y")) ++failures;
      }
    });
  }
  // Starts with b and then alternates, so each step really changes the list under the readers.
  for (int i = 0; i < 200; ++i) configs::SetServiceConfigInstance(i % 2 ? a : b);
  stop = true;
  // The readers print nothing more after the join, so only then may the capture end.
  for (auto& t : readers) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
