// CaptureProcess against simulated terminals on loopback and a real database file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <limits>

#include "configs/service_config.h"
#include "gateway/capture.h"
#include "scale_sim.h"
#include "scales/ptm/ptm.h"
#include "scales/registry.h"
#include "scales/service.h"
#include "store/init.h"
#include "store/sqlite.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace core = pakto10::core;

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = scales::DefaultTimeouts();
    scales::Timeouts t = saved_;
    t.connect = 500ms;
    t.read = 300ms;
    t.write = 300ms;
    t.stableWithin = 2s;
    scales::SetDefaultTimeouts(t);
    dir_ = std::filesystem::temp_directory_path() / ("capture-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto db = store::OpenDatabase((dir_ / "weighings.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    store::SetDB(*db);
  }
  void TearDown() override {
    scales::SetDefaultTimeouts(saved_);
    configs::SetServiceConfigInstance({});
    store::SetDB(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<scalesim::Simulator> sim(scalesim::Options o) {
    std::string err;
    auto s = scalesim::Simulator::Start(o, &err);
    EXPECT_TRUE(s) << err;
    return s;
  }
  static json service(const char* id, const char* protocol, int port, json extra = json::object()) {
    json m = {{"identifier", id}, {"protocol", protocol}, {"ip_address", "127.0.0.1"}, {"port", std::to_string(port)}};
    m.update(extra);
    return m;
  }
  static core::CaptureProcessConfirmation capture(const std::string& id) {
    core::CaptureProcessRequest req;
    req.ServiceId = id;
    return gateway::OnCaptureProcess(req, gateway::CaptureDeps{});
  }
  static std::vector<std::pair<std::string, std::string>> values(const core::CaptureProcessConfirmation& c) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!c.ProcessValue) return out;
    EXPECT_EQ(c.ProcessValue->size(), 1u);
    for (const auto& s : *c.ProcessValue->at(0).SampledValue) out.emplace_back(s.Measurand, s.Value);
    return out;
  }

  scales::Timeouts saved_;
  std::filesystem::path dir_;
};

using Values = std::vector<std::pair<std::string, std::string>>;

TEST_F(Capture, RhewaAnswersWeightInKgAndTheScalesOwnSequence) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Rhewa;
  o.weight = 1.2345;
  o.unit = "t";
  o.seq = 77;
  auto s = sim(o);
  configs::SetServiceConfigInstance({{service("rh", "tcp", s->Port())}});
  auto c = capture("rh");
  EXPECT_EQ(c.Status, "Accepted");
  EXPECT_EQ(values(c), (Values{{"weight", "1234.50"}, {"seqNumber", "77"}}));
  // No sequence row for a scale that numbers its own weighings.
  auto last = store::Weighings("weighings").GetLastRecord();
  EXPECT_TRUE(!last || !last->has_value());
}

TEST_F(Capture, SystecKeepsTheWeightTextAndNumbersByRowId) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Systec;
  o.weight = 12.3;
  o.period = 20ms;
  auto s = sim(o);
  configs::SetServiceConfigInstance({{service("sy", "toledo", s->Port())}});
  auto first = capture("sy");
  auto second = capture("sy");
  ASSERT_EQ(first.Status, "Accepted");
  auto v1 = values(first), v2 = values(second);
  ASSERT_EQ(v1.size(), 2u);
  EXPECT_EQ(v1[1], (std::pair<std::string, std::string>{"seqNumber", "1"}));
  EXPECT_EQ(v2[1], (std::pair<std::string, std::string>{"seqNumber", "2"}));
  auto last = store::Weighings("weighings").GetLastRecordByService("systec_toledo", "sy");
  ASSERT_TRUE(last && last->has_value());
  EXPECT_DOUBLE_EQ((*last)->Weight, std::stod(v1[0].second));
  EXPECT_EQ((*last)->ServiceType, "systec_toledo");
}

TEST_F(Capture, NonNumericSystecWeightIsAnErrorWithoutValues) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Systec;
  o.period = 20ms;
  auto s0 = sim(o);
  // A well-formed frame whose weight field holds letters.
  std::string frame = scalesim::SystecFrame(o);
  auto start = frame.find_first_of("0123456789");
  auto end = frame.find_first_not_of("0123456789.", start);
  o.frame = frame.substr(0, start) + std::string(end - start, 'x') + frame.substr(end);
  s0.reset();
  auto s = sim(o);
  configs::SetServiceConfigInstance({{service("sy", "toledo", s->Port())}});
  testing::internal::CaptureStdout();
  auto c = capture("sy");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.Status, "Error");
  EXPECT_FALSE(c.ProcessValue.has_value());
  EXPECT_NE(out.find("Fehler beim Parsen des Strings: "), std::string::npos) << out;
  auto last = store::Weighings("weighings").GetLastRecord();
  EXPECT_TRUE(!last || !last->has_value()) << "no row for a failed reading";
}

TEST_F(Capture, RlwsModes) {
  scalesim::Options stream;
  stream.kind = scalesim::Kind::RLWS;
  stream.weight = 2500;
  stream.unit = "K";
  stream.motionFrames = 2;
  stream.period = 10ms;
  auto st = sim(stream);
  scalesim::Options demand = stream;
  demand.rlwsPort = scalesim::RLWSPort::Demand;
  demand.alibiCount = 57;
  auto al = sim(demand);
  configs::SetServiceConfigInstance({{service("stable", "rlws", st->Port()),
                                      service("actual", "rlws", st->Port(), {{"actual_mode", true}}),
                                      service("alibi", "rlws", al->Port(), {{"alibi_mode", true}})}});
  auto c = capture("stable");
  EXPECT_EQ(c.Status, "Accepted");
  EXPECT_EQ(values(c), (Values{{"weight", "2500.00"}, {"seqNumber", "1"}}));
  c = capture("actual");
  EXPECT_EQ(c.Status, "Accepted");
  ASSERT_EQ(values(c).size(), 2u);
  EXPECT_EQ(values(c)[1].second, "2");
  c = capture("alibi");
  EXPECT_EQ(c.Status, "Accepted") << "alibi";
  auto v = values(c);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].second, "57") << "the alibi record just stored, not a sequence row";
}

TEST_F(Capture, FailuresMapToStatuses) {
  scalesim::Options silent;
  silent.kind = scalesim::Kind::Rhewa;
  silent.fault = scalesim::Fault::Silent;
  auto quiet = sim(silent);
  // A port that refuses: bind one, then close it.
  int refusedPort;
  {
    scalesim::Options o;
    auto tmp = sim(o);
    refusedPort = tmp->Port();
  }
  configs::SetServiceConfigInstance({{service("quiet", "tcp", quiet->Port()), service("gone", "tcp", refusedPort)}});
  struct Case {
    const char* id;
    const char* status;
  } cases[] = {{"unknown", "Rejected"}, {"quiet", "InProgress"}, {"gone", "Rejected"}};
  for (const auto& k : cases) {
    auto c = capture(k.id);
    EXPECT_EQ(c.Status, k.status) << k.id;
    EXPECT_FALSE(c.ProcessValue.has_value()) << k.id;
  }
}

TEST_F(Capture, CameraStepAppendsTheUlidAndItsFailureOnlyWarns) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Rhewa;
  auto s = sim(o);
  configs::SetServiceConfigInstance({{service("rh", "tcp", s->Port())}});
  core::CaptureProcessRequest req;
  req.ServiceId = "rh";
  gateway::CaptureDeps deps;
  deps.captureCameraArtifacts = [](const scales::Service&, const std::string& id, const gateway::ProcessValue& pv,
                                   common::SysTime) -> common::Result<std::string> {
    EXPECT_EQ(id, "rh");
    EXPECT_EQ(pv.SampledValue->size(), 2u);
    return std::string("01JNQ5S8ZK3V8Y6F4W2T0R9P7M");
  };
  auto c = gateway::OnCaptureProcess(req, deps);
  auto v = values(c);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], (std::pair<std::string, std::string>{"ulid", "01JNQ5S8ZK3V8Y6F4W2T0R9P7M"}));

  deps.captureCameraArtifacts = [](const scales::Service&, const std::string&, const gateway::ProcessValue&,
                                   common::SysTime) -> common::Result<std::string> {
    return common::Fail("storage_path is not configured");
  };
  c = gateway::OnCaptureProcess(req, deps);
  EXPECT_EQ(c.Status, "Accepted");
  EXPECT_EQ(values(c).size(), 2u);
}

}  // namespace

namespace {

// A weighing that cannot be stored must not be answered with the number of the one before.
TEST_F(Capture, SequenceRowThatIsNotStoredIsAnError) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Systec;
  o.weight = 12.3;
  o.period = 20ms;
  auto s = sim(o);
  configs::SetServiceConfigInstance({{service("sy", "toledo", s->Port()),
                                      service("ptm", "opcua_ptm", 4840, {{"nodes", {{"ActualValue", "ns=1;s=W"}}}})}});
  ASSERT_EQ(capture("sy").Status, "Accepted");  // row 1 is there

  ASSERT_TRUE(store::DB()->Lock().Exec("PRAGMA query_only = ON"));
  testing::internal::CaptureStdout();
  auto c = capture("sy");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(store::DB()->Lock().Exec("PRAGMA query_only = OFF"));
  EXPECT_EQ(c.Status, "Error");
  EXPECT_FALSE(c.ProcessValue.has_value()) << values(c).at(1).second;
  EXPECT_NE(out.find("Fehler beim Abfragen des Strings: "), std::string::npos) << out;

  // A NaN weight is refused by the table (Weight NOT NULL): no value, no number.
  auto ptm = scales::Dispatcher("ptm");
  ASSERT_TRUE(ptm) << ptm.error().Text();
  scales::ptm::Scale_Type_PTM nan;
  nan.Weight_gross = std::numeric_limits<double>::quiet_NaN();
  testing::internal::CaptureStdout();
  auto v = gateway::ConvertToProcessValue(scales::Reading(nan), **ptm, store::Weighings("weighings"));
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(v.has_value());
  auto last = store::Weighings("weighings").GetLastRecord();
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->ID, 1);
}

// The capture conversion reads the terminal's weight text with the drivers' parser.
TEST_F(Capture, SystecWeightTextMustBeAFiniteDecimal) {
  for (const char* text : {"nan", "inf", "0x1A", "1e999"}) {
    scalesim::Options o;
    o.kind = scalesim::Kind::Systec;
    o.period = 20ms;
    o.frame = std::string("\x02G   ") + text + " kg\r";
    auto s = sim(o);
    configs::SetServiceConfigInstance({{service("sy", "toledo", s->Port())}});
    testing::internal::CaptureStdout();
    auto c = capture("sy");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.Status, "Error") << text;
    EXPECT_FALSE(c.ProcessValue.has_value()) << text;
  }
  auto last = store::Weighings("weighings").GetLastRecord();
  EXPECT_TRUE(!last || !last->has_value());
}

}  // namespace
