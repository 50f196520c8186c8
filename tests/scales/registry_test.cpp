#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configs/service_config.h"
#include "scale_test_util.h"
#include "scales/registry.h"
#include "scales/rhewa/rhewa.h"
#include "scales/rlws/rlws.h"
#include "scales/systec_toledo/systec_toledo.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

class Registry : public testing::Test {
 protected:
  void TearDown() override { configs::SetServiceConfigInstance({}); }
  common::Result<std::shared_ptr<scales::Service>> dispatch(const std::string& id, const scales::Timeouts& t = {}) {
    testing::internal::CaptureStdout();
    auto r = scales::Dispatcher(id, t);
    out_ = testing::internal::GetCapturedStdout();
    return r;
  }
  std::string out_;
};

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
  EXPECT_THAT(out_, HasSubstr("DEBUG: opcuaService.Nodes: configs.PTM_Nodes{ActualValue:\"\"} (Type: configs.PTM_Nodes)\n"));
  auto s = dispatch("s");
  EXPECT_THAT(out_, HasSubstr("configs.SIWAREX_Nodes{RequestStatus:\"ns=3;s=Req\", IdProtocol:\"\""));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ((*p)->TypeName(), "ptm.ScaleService");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->TypeName(), "siwarex.ScaleService");

  testing::internal::CaptureStdout();
  auto none = scales::NodeDispatcher(configs::Nodes{}, configs::OPCUAService{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEBUG: opcuaService.Nodes: <nil> (Type: <nil>)\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unknown node type: <nil>");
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
  t.read = 100ms;

  auto ok = dispatch("ok", t);
  ASSERT_TRUE(ok) << ok.error().Text();
  auto reading = (*ok)->RequestValue();
  ASSERT_TRUE(reading) << reading.error().Text();
  EXPECT_EQ(std::any_cast<scales::rhewa::Scale_Type_RHEWA>(*reading).Weight_gross, 1500);

  auto mute = dispatch("mute", t);
  ASSERT_TRUE(mute);
  auto r = (*mute)->RequestValue();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<scales::rhewa::Error>(), nullptr);
  EXPECT_EQ(r.error().As<scales::rhewa::Error>()->Message, "timeout after 100ms");
}

// Dispatches from several threads while the list is replaced never fail for a listed service.
TEST_F(Registry, DispatchWhileTheListIsReplaced) {
  configs::ServiceConfig a{{{{"identifier", "x"}, {"protocol", "tcp"}}, {{"identifier", "y"}, {"protocol", "rlws"}}}};
  configs::ServiceConfig b{{{{"identifier", "y"}, {"protocol", "toledo"}}, {{"identifier", "x"}, {"protocol", "rlws"}}}};
  configs::SetServiceConfigInstance(a);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  testing::internal::CaptureStdout();
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!scales::Dispatcher("x") || !scales::Dispatcher("y")) ++failures;
      }
    });
  }
  for (int i = 0; i < 200; ++i) configs::SetServiceConfigInstance(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
