/*
 * Runs the Rhewa, Systec/Toledo and RLWS drivers over real loopback sockets against a simulated
 * terminal, and checks the decoded reading or the error that comes back. Each helper starts a
 * simulator from scalesim::Options, puts its port into a config record, calls RequestValue once
 * and either unpacks the std::any or passes the error on with its type intact. Time-outs come from
 * DriverSettings, so a test shortens the one that should end the call and leaves the others long
 * enough not to interfere.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scale_test_util.h"
#include "scales/rhewa/rhewa.h"
#include "scales/rlws/rlws.h"
#include "scales/systec_toledo/systec_toledo.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

// Works for any config record with these three fields; mode flags such as AlibiMode keep their
// defaults until the caller sets them.
template <class Rec>
Rec recordFor(const std::string& port) {
  Rec r;
  r.Identifier = "s1";
  r.IpAddress = "127.0.0.1";
  r.Port = port;
  return r;
}

// The driver error of an error, or a failure when it has none.
const scales::Error& codeOf(const common::Error& e) {
  // EXPECT_NE does not leave the function, so a missing driver error is recorded as a failure and
  // the caller then compares against this default object instead of dereferencing null.
  static scales::Error none;
  auto* d = e.As<scales::Error>();
  EXPECT_NE(d, nullptr) << e.Text();
  return d ? *d : none;
}

// ---------- Rhewa ----------

class RhewaDriver : public testing::Test {
 protected:
  // The simulator goes into sim_ rather than a local, so a test can still ask what the terminal
  // received after the call. A second read in the same test replaces it, and Received() then
  // covers the last read alone.
  common::Result<scales::rhewa::Scale_Type_RHEWA> read(const scalesim::Options& o, scales::DriverSettings t = testutil::FastTimeouts()) {
    sim_ = testutil::StartSim(o);
    scales::rhewa::ScaleService svc(recordFor<configs::Rhewa>(std::to_string(sim_->Port())), t);
    auto r = svc.RequestValue();
    if (!r) return common::Fail(r.error());
    return std::any_cast<scales::rhewa::Scale_Type_RHEWA>(*r);
  }
  std::unique_ptr<scalesim::Simulator> sim_;
};

// Only the gross weight goes through the unit conversion: 12.5 t becomes 12500 kg, while net is
// 12.5 - 0.5 = 12 and still means tonnes. Unit therefore describes the gross weight, not the net.
TEST_F(RhewaDriver, ReadsAndConvertsGrossOnly) {
  scalesim::Options o;
  o.unit = "t";
  o.weight = 12.5;
  o.tare = 0.5;
  o.seq = 4711;
  o.date = "31.12.2024";
  o.time = "23:59:59";
  auto r = read(o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Weight_gross, 12500);
  EXPECT_EQ(r->Unit, "kg");
  EXPECT_EQ(r->Weight_net, 12);  // in the terminal's unit
  EXPECT_EQ(r->SeqNumber, 4711);
  EXPECT_EQ(r->Timestamp, common::FromUTC(2024, 12, 31, 23, 59, 59));
  EXPECT_EQ(sim_->Received(), "<FP0>");

  // Fresh options drop the sequence number, date and time set above. With the unit already
  // kilograms nothing is scaled, so gross 1500 and net 1500 - 20 = 1480 share one unit.
  o = scalesim::Options{};
  o.unit = "KG";
  o.weight = 1500;
  o.tare = 20;
  r = read(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Weight_gross, 1500);
  EXPECT_EQ(r->Weight_net, 1480);

  o.unit = "k";  // the single letter is not a unit for this terminal
  r = read(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Unit, "k");
}

TEST_F(RhewaDriver, BadDateStillGivesAReading) {
  scalesim::Options o;
  // Day and month lack their leading zeros, unlike the 31.12.2024 that parses above. A bad date
  // costs only the date, whereas a bad number in the next test rejects the whole answer.
  o.date = "7.3.2025";
  o.time = "14:05:09";
  auto r = read(o);
  ASSERT_TRUE(r) << r.error().Text();
  // the date half is the zero date, the time half is kept
  EXPECT_EQ(r->Timestamp, common::FromUTC(1970, 1, 1, 14, 5, 9));
}

// Fields are split at semicolons and counted from 0: sequence number at 1, gross at 8, net at 10.
// The first frame stops after position 9, so it is rejected as a whole and quoted in the message.
// In the last one position 8 is empty, which is an error and not a weight of zero.
TEST_F(RhewaDriver, AnswersThatDoNotDecode) {
  struct Case {
    std::string frame;
    std::string want;
  } cases[] = {
      {"01;1;07.03.2025;14:05:09;1;B;;kg;1500;0\x03\r\n",
       "invalid scale data: 01;1;07.03.2025;14:05:09;1;B;;kg;1500;0\x03\r\n"},
      {"01;x1;07.03.2025;14:05:09;1;B;;kg;1500;0;1500;\x03\r\n", " sequenceNumber not readable at pos:1"},
      {"01;1;07.03.2025;14:05:09;1;B;;kg;1500;0;net;\x03\r\n", " weight_net not readable at pos:10"},
      {"01;1;07.03.2025;14:05:09;1;B;;kg;;0;1500;\x03\r\n", " weight_gross not readable at pos:8"},
  };
  for (const auto& c : cases) {
    scalesim::Options o;
    o.frame = c.frame;
    auto r = read(o);
    ASSERT_FALSE(r) << c.frame;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.want));
    EXPECT_EQ(r.error().As<scales::Error>(), nullptr);  // plain errors, not driver codes
  }
}

TEST_F(RhewaDriver, FaultsGiveTheirCodes) {
  auto t = testutil::FastTimeouts();
  // Neither a silent terminal nor half a frame delivers the end bytes, so both must run into this
  // time-out. The same 150ms has to appear in the message, which shows it is built from the
  // setting.
  t.read = 150ms;
  struct Case {
    scalesim::Fault fault;
    int code;
    std::string message;
  } cases[] = {
      {scalesim::Fault::Silent, scales::ErrorCodeReadTimeout, "timeout after 150ms"},
      {scalesim::Fault::HalfFrame, scales::ErrorCodeReadTimeout, "timeout after 150ms"},
  };
  for (const auto& c : cases) {
    scalesim::Options o;
    o.fault = c.fault;
    auto t0 = std::chrono::steady_clock::now();
    auto r = read(o, t);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the window ended it, not the peer
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()).Code, c.code);
    EXPECT_EQ(codeOf(r.error()).Message, c.message);
    EXPECT_EQ(r.error().Text(), fmt::format("Code: {}, \nMessage: {}", c.code, c.message));
    // The error can be found both as the common scales::Error and as the driver's own type, but
    // not as another driver's type, so callers can tell which driver failed.
    ASSERT_NE(r.error().As<scales::rhewa::Error>(), nullptr);
    EXPECT_EQ(r.error().As<scales::rlws::Error>(), nullptr);
  }

  // closed before the end bytes: the part that came is decoded, and rejected
  scalesim::Options o;
  o.fault = scalesim::Fault::CloseEarly;
  auto r = read(o);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("invalid scale data: "));

  // slow but complete within the time-out
  o.fault = scalesim::Fault::Slow;
  o.slowDelay = 1ms;
  EXPECT_TRUE(read(o));

  scales::rhewa::ScaleService svc(recordFor<configs::Rhewa>(testutil::ClosedPort()), t);
  // The capture is removed again before the first ASSERT, because a failing ASSERT returns from
  // the test and would leave the capture installed for the tests that follow.
  auto log = testutil::LogCapture::Install();
  auto c = svc.RequestValue();
  testutil::LogCapture::Uninstall();
  ASSERT_FALSE(c);
  EXPECT_EQ(codeOf(c.error()).Code, scales::ErrorCodeConnection);
  EXPECT_EQ(codeOf(c.error()).Message, "Error connecting to scale");
  ASSERT_TRUE(codeOf(c.error()).Raw);
  // Raw holds just this fixed text; the reason the dial failed is looked for in the log instead.
  EXPECT_EQ(codeOf(c.error()).Raw->Text(), "error connecting to scale");
  EXPECT_THAT(log->Text(), HasSubstr("Error connecting to scale: dial tcp 127.0.0.1:"));
}

// ---------- Systec/Toledo ----------

common::Result<scales::systec_toledo::Scale_Type_Systec> readSystec(const scalesim::Options& o,
                                                                     std::chrono::milliseconds readTimeout = 2000ms) {
  // The simulator is local and stops when the helper returns, so these tests can check the result
  // but not what the terminal received. It is declared before the service and so outlives it.
  auto sim = testutil::StartSim(o);
  auto t = testutil::FastTimeouts();
  t.read = readTimeout;
  scales::systec_toledo::ScaleService svc(recordFor<configs::SystecToledo>(std::to_string(sim->Port())), t);
  auto r = svc.RequestValue();
  if (!r) return common::Fail(r.error());
  return std::any_cast<scales::systec_toledo::Scale_Type_Systec>(*r);
}

TEST(SystecDriver, ReadsTheGrossWeightAsText) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Systec;
  // Bytes ahead of STX are skipped, and the padding between the type letter and the number is not
  // part of the weight text.
  o.frame = "noise\x02G   1234 kg\r";
  auto r = readSystec(o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Weight_gross, "1234");

  o.frame = "";
  o.weight = 12.3;
  r = readSystec(o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Weight_gross, "12.3");
}

// The three messages belong to three checks. A lone STX also lacks its CR yet reports "too short",
// so the length is checked before the markers; the first frame has both markers and fails on its
// missing unit. The incomplete frames need the peer to close, otherwise the read would end in a
// time-out instead of reaching the parser.
TEST(SystecDriver, FramesThatDoNotDecode) {
  struct Case {
    std::string frame;
    bool close;
    std::string want;
  } cases[] = {
      {"\x02G 1234\r", false, "unerwartetes Nachrichtenformat"},
      {"\x02G   12", true, "fehlende Start- oder Endmarkierung"},  // closed before CR
      {"\x02", true, "message too short"},
  };
  for (const auto& c : cases) {
    scalesim::Options o;
    o.kind = scalesim::Kind::Script;
    o.script = c.frame;
    o.closeAfterScript = c.close;
    auto r = readSystec(o);
    ASSERT_FALSE(r) << c.frame;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Called directly because a frame without STX is hard to deliver through the service, which
  // skips everything before that byte.
  scales::systec_toledo::ScaleSchema parser;
  EXPECT_EQ(parser.parseScale("").error().Text(), "message too short");
  EXPECT_EQ(parser.parseScale("G 1 kg\r").error().Text(), "fehlende Start- oder Endmarkierung");
}

// The frame is complete apart from its last byte: only CR ends it, so with LF the driver keeps
// waiting until the 200 ms are over.
TEST(SystecDriver, LineFeedDoesNotEndAFrame) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Systec;
  o.frame = "\x02G   1234 kg\n";
  auto r = readSystec(o, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()).Code, scales::ErrorCodeReadTimeout);
  EXPECT_EQ(codeOf(r.error()).Message, "timeout after 200ms");
  EXPECT_NE(r.error().As<scales::systec_toledo::Error>(), nullptr);
}

// A terminal that streams without ever ending its frame is a read failure at the frame cap,
// long before the read time-out.
TEST(FrameCap, EndlessFramesFailAsReadErrors) {
  scales::DriverSettings t = testutil::FastTimeouts();
  // With a minute to read, a time-out cannot be what ends these calls. The stream is 1 + 3 * 4096
  // = 12289 bytes long, well past the cap, and the expected code is a read failure.
  t.read = 60s;
  const std::string endless = "\x02" + std::string(3 * scales::kMaxFrameBytes, '7');

  scalesim::Options rh;
  rh.frame = endless;
  auto sim = testutil::StartSim(rh);
  scales::rhewa::ScaleService rhewa(recordFor<configs::Rhewa>(std::to_string(sim->Port())), t);
  auto r1 = rhewa.RequestValue();
  ASSERT_FALSE(r1);
  EXPECT_EQ(codeOf(r1.error()).Code, scales::ErrorCodeReadFailure);
  ASSERT_TRUE(codeOf(r1.error()).Raw);
  EXPECT_THAT(codeOf(r1.error()).Raw->Text(), HasSubstr("frame longer than 4096 bytes"));

  scalesim::Options sy;
  sy.kind = scalesim::Kind::Script;
  sy.script = endless;
  sim = testutil::StartSim(sy);
  scales::systec_toledo::ScaleService systec(recordFor<configs::SystecToledo>(std::to_string(sim->Port())), t);
  auto r2 = systec.RequestValue();
  ASSERT_FALSE(r2);
  EXPECT_EQ(codeOf(r2.error()).Code, scales::ErrorCodeReadFailure);

  // A frame just under the cap still reads.
  sy.script = "\x02G " + std::string(scales::kMaxFrameBytes - 10, '1') + " kg\r";
  // The frame is 3 + 4086 + 4 = 4093 bytes, counting STX, the spaces, the unit and CR, so it stays
  // three bytes below the cap.
  sim = testutil::StartSim(sy);
  scales::systec_toledo::ScaleService fits(recordFor<configs::SystecToledo>(std::to_string(sim->Port())), t);
  auto r3 = fits.RequestValue();
  EXPECT_TRUE(r3) << r3.error().Text();

  sy.script = endless;
  auto rl = testutil::StartSim(sy);
  auto rec = recordFor<configs::RLWS>(std::to_string(rl->Port()));
  // Actual mode takes the first frame whatever its motion status, so the wait for a stable weight
  // plays no part here.
  rec.ActualMode = true;
  scales::rlws::ScaleService rlws(rec, t);
  testing::internal::CaptureStderr();
  auto r4 = rlws.RequestValue();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r4);
  EXPECT_EQ(codeOf(r4.error()).Code, scales::ErrorCodeReadFailure);
}

// ---------- RLWS ----------

class RLWSDriver : public testing::Test {
 protected:
  // The driver prints the frames it reads to stdout; they are captured into stdout_ so that tests
  // can check them, and each call overwrites the text of the one before.
  common::Result<scales::rlws::Scale_Type_RLWS> read(const scalesim::Options& o, bool alibi, bool actual,
                                                     scales::DriverSettings t = testutil::FastTimeouts()) {
    sim_ = testutil::StartSim(o);
    auto rec = recordFor<configs::RLWS>(std::to_string(sim_->Port()));
    rec.AlibiMode = alibi;
    rec.ActualMode = actual;
    scales::rlws::ScaleService svc(rec, t);
    testing::internal::CaptureStdout();
    auto r = svc.RequestValue();
    stdout_ = testing::internal::GetCapturedStdout();
    if (!r) return common::Fail(r.error());
    return std::any_cast<scales::rlws::Scale_Type_RLWS>(*r);
  }
  // Describes a terminal that sends motionFrames frames marked as in motion and then the stable
  // weight. The 5 ms period keeps tests that wait through several frames short.
  static scalesim::Options stream(int motionFrames, double weight = 1240, std::string unit = "K") {
    scalesim::Options o;
    o.kind = scalesim::Kind::RLWS;
    o.motionFrames = motionFrames;
    o.weight = weight;
    o.unit = std::move(unit);
    o.period = 5ms;
    return o;
  }
  std::unique_ptr<scalesim::Simulator> sim_;
  std::string stdout_;
};

// The first frame, 0001234KGM, ends in status M and is passed over; the next one carries 1240
// without it and becomes the reading. The sequence number stays 0 because only alibi mode asks for
// it.
TEST_F(RLWSDriver, StableModeWaitsForAFrameWithoutMotion) {
  auto r = read(stream(1), false, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Weight, 1240);
  EXPECT_EQ(r->Unit, "kg");
  EXPECT_EQ(r->WeightType, "G");
  EXPECT_EQ(r->Status, "");
  EXPECT_EQ(r->SeqNumber, 0);
  // the motion frame was read (and printed) first
  EXPECT_THAT(stdout_, HasSubstr("\"\\x02 0001234KGM\\r\\n\"\n02203030303132333"));

  r = read(stream(3, 1000), false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Weight, 1000);  // the fourth frame
  EXPECT_EQ(sim_->Received(), "");  // nothing is sent in stable mode
}

TEST_F(RLWSDriver, ActualModeTakesTheFirstFrame) {
  auto r = read(stream(1), false, true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Weight, 1234);
  EXPECT_EQ(r->Status, "M");
  EXPECT_EQ(r->Unit, "kg");
}

TEST_F(RLWSDriver, UnitLetters) {
  auto r = read(stream(0, 2205, "L"), false, false);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->Weight, 1000.2, 0.05);
  EXPECT_EQ(r->Unit, "kg");
  r = read(stream(0, 2205, "X"), false, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Weight, 2205);
  EXPECT_EQ(r->Unit, "x");
}

// Counting from 0, a full frame has the weight digits at 2 to 8, the unit at 9, the type at 10 and
// the status at 11. The first frame ends with its line feed at 10, so Status is the first field
// out of range.
TEST_F(RLWSDriver, FramesThatDoNotDecode) {
  struct Case {
    std::string frame;
    std::string raw;
  } cases[] = {
      {"\x02 0001234K\n", "input string too short for field Status"},  // 11 characters
      {"\x02 00012x4KG \r\n", "error parsing field Weight as float64: parsing \"00012x4\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto o = stream(0);
    o.frame = c.frame;
    auto log = testutil::LogCapture::Install();
    // The level is raised for this one call and put back before the ASSERTs, since it belongs to
    // the shared logger and would otherwise carry over into later tests.
    logging::Log().SetLevel(logging::Level::Debug);
    auto r = read(o, false, false);
    logging::Log().SetLevel(logging::Level::Info);
    testutil::LogCapture::Uninstall();
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()).Code, scales::ErrorCodeReadFailure);
    EXPECT_EQ(codeOf(r.error()).Message, "failed to read scale");
    ASSERT_TRUE(codeOf(r.error()).Raw);
    EXPECT_EQ(codeOf(r.error()).Raw->Text(), c.raw);
    EXPECT_THAT(log->Text(), HasSubstr("Error while parsing Weight: "));
  }
}

// SF#1 is repeated until the answer is free of motion: two moving answers and a stable one make
// three requests. KPRINT follows only then, so the stored record is a stable weight, and the
// counter is read last. It starts at 56, and the reading must carry 56 although one more record
// has been stored.
TEST_F(RLWSDriver, AlibiModeReadsTheRecordCounter) {
  auto o = stream(2);
  o.rlwsPort = scalesim::RLWSPort::Demand;
  o.alibiCount = 56;  // KPRINT stores the 57th record
  auto r = read(o, true, false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->SeqNumber, 56);
  EXPECT_EQ(r->Weight, 1240);
  EXPECT_EQ(r->Unit, "K");  // as read, not converted
  EXPECT_EQ(sim_->Received(), "SX\r\nSF#1\r\nSF#1\r\nSF#1\r\nKPRINT\r\nALIBI.COUNT\r\n");
}

TEST_F(RLWSDriver, AlibiModeFailures) {
  auto t = testutil::FastTimeouts();
  t.read = 150ms;
  auto o = stream(0);
  o.rlwsPort = scalesim::RLWSPort::Demand;

  // In this mode a silent terminal gives the read failure code, not the time-out code that Rhewa
  // and Systec use; the time-out shows only in Raw.
  o.fault = scalesim::Fault::Silent;
  auto r = read(o, true, false, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()).Code, scales::ErrorCodeReadFailure);
  EXPECT_EQ(codeOf(r.error()).Message, "failed to read scale");
  EXPECT_EQ(codeOf(r.error()).Raw->Text(), "tcp reading timed out");

  o.fault = scalesim::Fault::None;
  // The weight has been read by now, but a counter that is not entirely a number still fails the
  // whole reading; the leading 5 is not accepted on its own.
  o.countText = "5x";
  r = read(o, true, false, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()).Code, scales::ErrorCodeReadFailure);
  EXPECT_EQ(codeOf(r.error()).Message, "Error parsing value:");
  EXPECT_THAT(stdout_, HasSubstr("Error parsing value: parsing \"5x\": invalid syntax\n"));
}

TEST_F(RLWSDriver, MotionWithoutEndIsBounded) {
  auto t = testutil::FastTimeouts();
  // Frames keep arriving, so no single read times out and t.read cannot end the wait. This limit
  // covers the whole wait for a stable weight, whether frames are streamed or requested, and it
  // reports the time-out code with a message of its own.
  t.stableWithin = 150ms;
  auto o = stream(1000000);
  o.motionStep = 0;
  for (bool alibi : {false, true}) {
    o.rlwsPort = alibi ? scalesim::RLWSPort::Demand : scalesim::RLWSPort::Stream;
    auto t0 = std::chrono::steady_clock::now();
    auto r = read(o, alibi, false, t);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the window ended it, not the peer
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()).Code, scales::ErrorCodeReadTimeout);
    EXPECT_EQ(codeOf(r.error()).Message, "weight still in motion after 150ms");
  }
}

// Uses no simulator, so sim_ stays null in this test and must not be touched.
TEST_F(RLWSDriver, ConnectionRefused) {
  auto rec = recordFor<configs::RLWS>(testutil::ClosedPort());
  scales::rlws::ScaleService svc(rec, testutil::FastTimeouts());
  testing::internal::CaptureStderr();
  auto r = svc.RequestValue();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()).Code, scales::ErrorCodeConnection);
  EXPECT_NE(r.error().As<scales::rlws::Error>(), nullptr);
  EXPECT_EQ(r.error().As<scales::rhewa::Error>(), nullptr);
}

// ---------- CheckConnection ----------

TEST(CheckConnection, ProbesThePortOnly) {
  scalesim::Options o;
  o.fault = scalesim::Fault::Silent;  // a port that accepts is enough
  auto sim = testutil::StartSim(o);
  std::string port = std::to_string(sim->Port());
  auto t = testutil::FastTimeouts();
  // Held through the base class, so the probe is exercised through the interface the drivers
  // share.
  std::vector<std::unique_ptr<scales::Service>> up, down;
  up.push_back(std::make_unique<scales::rhewa::ScaleService>(recordFor<configs::Rhewa>(port), t));
  up.push_back(std::make_unique<scales::systec_toledo::ScaleService>(recordFor<configs::SystecToledo>(port), t));
  up.push_back(std::make_unique<scales::rlws::ScaleService>(recordFor<configs::RLWS>(port), t));
  std::string closed = testutil::ClosedPort();
  down.push_back(std::make_unique<scales::rhewa::ScaleService>(recordFor<configs::Rhewa>(closed), t));
  down.push_back(std::make_unique<scales::rlws::ScaleService>(recordFor<configs::RLWS>(closed), t));
  for (auto& s : up) EXPECT_TRUE(s->CheckConnection()) << s->TypeName();
  auto log = testutil::LogCapture::Install();
  for (auto& s : down) EXPECT_FALSE(s->CheckConnection()) << s->TypeName();
  testutil::LogCapture::Uninstall();
  EXPECT_THAT(log->Text(), HasSubstr("level=warning msg=\"Error connecting to scale: dial tcp 127.0.0.1:"));
  // The simulator counts connections on its own time, hence the wait. Three is one per reachable
  // service, so a probe opens a single connection, and the next line shows it sends nothing.
  EXPECT_TRUE(testutil::WaitUntil([&] { return sim->Connections() == 3; }));
  EXPECT_EQ(sim->Received(), "");
}

}  // namespace
