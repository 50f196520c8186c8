// CaptureProcess against simulated terminals on loopback and a real database file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cameras/evidence.h"
#include "configs/service_config.h"
#include "gateway/capture_process.h"
#include "scale_sim.h"
#include "scales/service.h"
#include "store/init.h"
#include "store/sqlite.h"
#include "support/net.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace core = pakto10::core;

// Gives each test its own directory and database file, then installs that database and a service
// list as process-wide state. Captures find their terminal and their table through that state, so
// TearDown has to reset both or the next test would start with leftovers. A fresh database also
// means row ids start at 1, which several expectations rely on.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');  // table cases are named "Test/Case"
    // The pid separates test processes running at the same time, the test name separates tests
    // within one process.
    dir_ = std::filesystem::temp_directory_path() / ("capture-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::create_directories(dir_);
    auto db = store::OpenDatabase((dir_ / "weighings.db").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so the
    // directory is removed even when the database cannot be opened.
    ASSERT_TRUE(db) << db.error().Text();
    store::SetDB(*db);
  }
  void TearDown() override {
    configs::SetServiceConfigInstance({});
    // The database is withdrawn before its directory is deleted, so nothing reaches it through the
    // store while the files go away.
    store::SetDB(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<scalesim::Simulator> sim(scalesim::Options o) {
    std::string err;
    auto s = scalesim::Simulator::Start(o, &err);
    // ASSERT_TRUE needs a void function, so a failed start is recorded here and a null pointer
    // returned; callers that use the simulator further can check it.
    EXPECT_TRUE(s) << err;
    return s;
  }
  // Keys in extra are merged last and replace the defaults of the same name. The port goes in as
  // text, not as a number.
  static json service(const char* id, const char* protocol, int port, json extra = json::object()) {
    json m = {{"identifier", id}, {"protocol", protocol}, {"ip_address", "127.0.0.1"}, {"port", std::to_string(port)}};
    m.update(extra);
    return m;
  }
  // The drivers wait milliseconds, not the terminals' seconds.
  static gateway::CaptureDeps deps() {
    gateway::CaptureDeps d;
    d.scaleDrivers.connect = 500ms;
    d.scaleDrivers.read = 300ms;
    d.scaleDrivers.write = 300ms;
    d.scaleDrivers.stableWithin = 2s;
    return d;
  }
  static core::CaptureProcessConfirmation capture(const std::string& id) {
    core::CaptureProcessRequest req;
    req.ServiceId = id;
    return gateway::OnCaptureProcess(req, deps());
  }
  // Flattens the answer into measurand and value pairs in the order sent. An answer without
  // process values gives an empty list, so a refused capture can be compared like an accepted one.
  static std::vector<std::pair<std::string, std::string>> values(const core::CaptureProcessConfirmation& c) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!c.ProcessValue) return out;
    EXPECT_EQ(c.ProcessValue->size(), 1u);
    for (const auto& s : *c.ProcessValue->at(0).SampledValue) out.emplace_back(s.Measurand, s.Value);
    return out;
  }

  std::filesystem::path dir_;
};

using Values = std::vector<std::pair<std::string, std::string>>;

// One capture against one terminal: what the central system gets back and what is stored.
struct CaptureCase {
  const char* name;
  scalesim::Options sim;
  const char* protocol;
  json extra = json::object();
  // Sim and Letters start a simulator. Unknown and Closed keep a port nobody listens on, and
  // Unknown also asks for an identifier that is missing from the service list.
  enum Target { Sim, Unknown, Closed, Letters } target = Sim;  // Letters: the weight field holds letters
  int captures = 1;                                          // the last one is checked
  const char* status = "Accepted";
  // The number of entries is compared too, so an empty list demands an answer without values.
  Values values;                 // of the last capture; a weight of "*" is any number
  // When set, it is both the type looked up and the type expected in the row. Such a case needs a
  // weight and a number in its values, because the row is compared with both.
  const char* rowType = nullptr;  // nullptr: no weighing row is stored
  const char* printed = "";       // on standard output
};

// GoogleTest finds this by argument-dependent lookup and would otherwise print the raw bytes of
// the struct in failure messages.
void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

// A base that callers vary by changing single fields of the copy. The alibi count of 57 comes back
// as the expected seqNumber of the alibi case.
scalesim::Options rlws(scalesim::RLWSPort port = scalesim::RLWSPort::Stream) {
  scalesim::Options o;
  o.kind = scalesim::Kind::RLWS;
  o.weight = 2500;
  o.unit = "K";
  o.motionFrames = 2;
  o.period = 10ms;
  o.rlwsPort = port;
  o.alibiCount = 57;
  return o;
}

// Rows are positional, so a new field in the struct must keep the order. A row that stops early
// takes the defaults: no stored row and no printed text expected. As an example of the conversion,
// 1.2345 t times 1000 is 1234.5 kg, answered as "1234.50".
const CaptureCase kCaptureCases[] = {
    // The scale numbers its own weighings: its number, and no sequence row.
    {"RhewaTonnesInKgWithItsOwnSequence",
     {.kind = scalesim::Kind::Rhewa, .weight = 1.2345, .unit = "t", .seq = 77}, "tcp", json::object(),
     CaptureCase::Sim, 1, "Accepted", {{"weight", "1234.50"}, {"seqNumber", "77"}}},
    // The terminal's weight text is kept; the number is the row id.
    {"SystecNumbersByRowId", {.kind = scalesim::Kind::Systec, .weight = 12.3, .period = 20ms}, "toledo",
     json::object(), CaptureCase::Sim, 2, "Accepted", {{"weight", "*"}, {"seqNumber", "2"}}, "systec_toledo"},
    {"SystecLettersInTheWeightAreAnError", {.kind = scalesim::Kind::Systec, .period = 20ms}, "toledo",
     json::object(), CaptureCase::Letters, 1, "Error", {}, nullptr, "Fehler beim Parsen des Strings: "},
    {"RlwsStableWeight", rlws(), "rlws", json::object(), CaptureCase::Sim, 1, "Accepted",
     {{"weight", "2500.00"}, {"seqNumber", "1"}}, "rlws"},
    {"RlwsActualMode", rlws(), "rlws", {{"actual_mode", true}}, CaptureCase::Sim, 2, "Accepted",
     {{"weight", "*"}, {"seqNumber", "2"}}, "rlws"},
    // The alibi record just stored by the terminal, not a sequence row.
    {"RlwsAlibiRecord", rlws(scalesim::RLWSPort::Demand), "rlws", {{"alibi_mode", true}}, CaptureCase::Sim, 1,
     "Accepted", {{"weight", "*"}, {"seqNumber", "57"}}},
    {"UnknownServiceIsRejected", {}, "tcp", json::object(), CaptureCase::Unknown, 1, "Rejected", {}},
    {"RefusedConnectionIsRejected", {}, "tcp", json::object(), CaptureCase::Closed, 1, "Rejected", {}},
    {"SilentTerminalIsInProgress", {.fault = scalesim::Fault::Silent}, "tcp", json::object(), CaptureCase::Sim, 1,
     "InProgress", {}},
};

class CaptureTable : public Capture, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTable, AnswerAndRow) {
  const CaptureCase& k = GetParam();
  scalesim::Options o = k.sim;
  // Replaces the first run of digits and dots with as many x characters, so the frame keeps its
  // length and only the number becomes unreadable: a field of 12.3 would turn into xxxx.
  if (k.target == CaptureCase::Letters) {
    std::string frame = scalesim::SystecFrame(o);
    auto start = frame.find_first_of("0123456789");
    auto end = frame.find_first_not_of("0123456789.", start);
    o.frame = frame.substr(0, start) + std::string(end - start, 'x') + frame.substr(end);
  }
  std::unique_ptr<scalesim::Simulator> s;
  // The closed port is the default and is replaced only when a simulator runs, so the other
  // targets can never reach a terminal.
  std::string port = testsupport::ClosedPort();
  if (k.target == CaptureCase::Sim || k.target == CaptureCase::Letters) {
    s = sim(o);
    ASSERT_TRUE(s);
    port = std::to_string(s->Port());
  }
  json svc = {{"identifier", "s1"}, {"protocol", k.protocol}, {"ip_address", "127.0.0.1"}, {"port", port}};
  svc.update(k.extra);
  configs::SetServiceConfigInstance({{svc}});

  const std::string id = k.target == CaptureCase::Unknown ? "unknown" : "s1";
  core::CaptureProcessConfirmation c;
  // Standard output is captured around all captures of the case and fetched before the first
  // assertion, since an early return would leave it redirected.
  testing::internal::CaptureStdout();
  // Each round overwrites the answer. With two rounds the expected seqNumber is 2, which shows
  // that the number advances with the stored rows.
  for (int i = 0; i < k.captures; ++i) c = capture(id);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(c.Status, k.status);
  auto v = values(c);
  // Fatal, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(v.size(), k.values.size());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].first, k.values[i].first);
    if (std::string(k.values[i].second) != "*") EXPECT_EQ(v[i].second, k.values[i].second) << v[i].first;
  }
  // Searching for an empty text succeeds at position 0, so cases without expected output pass
  // here.
  EXPECT_NE(out.find(k.printed), std::string::npos) << out;

  auto last = store::Weighings("weighings").GetLastRecord();
  // The result has two levels: the outer one tells whether the lookup worked, the inner one
  // whether there was a row.
  if (!k.rowType) {
    EXPECT_TRUE(!last || !last->has_value()) << "no row expected";
    return;
  }
  last = store::Weighings("weighings").GetLastRecordByService(k.rowType, "s1");
  ASSERT_TRUE(last && last->has_value()) << "no row of type " << k.rowType;
  EXPECT_EQ((*last)->ServiceType, k.rowType);
  // Ties the answer to the table: the number sent must be the id of the stored row. at() throws if
  // the value is absent instead of reading past the end.
  EXPECT_EQ(std::to_string((*last)->ID), v.at(1).second);
  // Also covers the cases whose weight is "*": the table leaves the number open, but the stored
  // weight must still match the text that was sent.
  EXPECT_DOUBLE_EQ((*last)->Weight, std::stod(v.at(0).second));
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, CaptureTable, ::testing::ValuesIn(kCaptureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Capture, CameraStepAppendsTheUlidAndItsFailureOnlyWarns) {
  scalesim::Options o;
  o.kind = scalesim::Kind::Rhewa;
  auto s = sim(o);
  configs::SetServiceConfigInstance({{service("rh", "tcp", s->Port())}});
  core::CaptureProcessRequest req;
  req.ServiceId = "rh";
  gateway::CaptureDeps d = deps();
  // The expectations inside the callback check what the capture hands to the camera step: the
  // service, its identifier, and the weight and number that were already determined.
  d.captureCameraArtifacts = [](const scales::Service& svc, const std::string& id, const scales::Measurement& m,
                                common::SysTime) -> common::Result<std::string> {
    EXPECT_EQ(id, "rh");
    EXPECT_EQ(svc.Kind(), "rhewa");
    EXPECT_EQ(scales::WeightText(m), "1234.00");
    EXPECT_EQ(m.seqNumber, 1);
    return std::string("01JNQ5S8ZK3V8Y6F4W2T0R9P7M");
  };
  auto c = gateway::OnCaptureProcess(req, d);
  auto v = values(c);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], (std::pair<std::string, std::string>{"ulid", "01JNQ5S8ZK3V8Y6F4W2T0R9P7M"}));

  // The same request with a failing camera step must still be accepted, with just the weight and
  // the number and no ulid entry.
  d.captureCameraArtifacts = [](const scales::Service&, const std::string&, const scales::Measurement&,
                                common::SysTime) -> common::Result<std::string> {
    return common::Fail("storage_path is not configured");
  };
  c = gateway::OnCaptureProcess(req, d);
  EXPECT_EQ(c.Status, "Accepted");
  EXPECT_EQ(values(c).size(), 2u);
}

// A scale that numbers nothing, with a camera, where the answer's two decimals round: the
// sequence row keeps the reading at full precision, the camera row gets the weight as the
// answer's text reads. 0.125 is an exact tie, which the text rounds to even.
TEST_F(Capture, RowsKeepTheirPrecisionWhereTheAnswerRounds) {
  cameras::CaptureSettings cameraSettings;
  cameraSettings.storagePath = (dir_ / "images").string();
  const json camera = json::array({{{"position", "front"}, {"slot", 1}}});  // no URL: fails at once
  auto pounds = rlws();
  pounds.unit = "L";
  pounds.motionFrames = 0;
  auto tie = rlws();
  // The space after \x02 also ends the hex escape; digits directly behind it would be read as part
  // of the escape.
  tie.frame = "\x02 000.125KG \r\n";
  const struct {
    scalesim::Options sim;
    const char* text;
    // For the pound case 2500 / 2.20462 is about 1133.9823: the sequence row must hold that
    // quotient, the camera row the 1133.98 of the text.
    double sequenceRow, cameraRow;
  } cases[] = {
      {pounds, "1133.98", 2500 / 2.20462, 1133.98},
      {tie, "0.12", 0.125, 0.12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = sim(c.sim);
    ASSERT_TRUE(s);
    configs::SetServiceConfigInstance({{service("rl", "rlws", s->Port(), {{"cameras", camera}})}});
    gateway::CaptureDeps d = deps();
    d.captureCameraArtifacts = [&](const scales::Service& svc, const std::string& id, const scales::Measurement& m,
                                   common::SysTime t) {
      return cameras::CaptureCameraArtifacts(&svc, id, m, t, cameraSettings);
    };
    core::CaptureProcessRequest req;
    req.ServiceId = "rl";
    auto v = values(gateway::OnCaptureProcess(req, d));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], (std::pair<std::string, std::string>{"weight", c.text}));
    // Camera tasks can still be running when the answer is back, so they must end before the rows
    // are read.
    ASSERT_TRUE(cameras::WaitCaptureTasks(20s));

    // The weights as stored, bit for bit (a text column would show 15 digits).
    struct Row {
      std::int64_t id;
      std::string ulid, seq;
      double weight;
    };
    std::vector<Row> rows;
    {
      auto session = store::DB()->Lock();
      // Both cases write to the same database, so the limit cuts off the rows of the earlier case.
      // Newest first puts the camera row at index 0 and the sequence row, written before it, at
      // index 1.
      auto st = session.Prepare("SELECT id, ULID, SeqNumber, Weight FROM weighings ORDER BY id DESC LIMIT 2");
      ASSERT_TRUE(st) << st.error().Text();
      while (st->Step().value_or(false)) rows.push_back({st->Int64(0), st->Text(1), st->Text(2), st->Double(3)});
    }
    // The read loop also ends when a step fails, and this check turns that into a test failure.
    ASSERT_EQ(rows.size(), 2u);
    const Row& sequence = rows[1];
    const Row& camera = rows[0];
    EXPECT_EQ(std::to_string(sequence.id), v[1].second);
    EXPECT_EQ(sequence.seq, "") << "a sequence row has no number of its own";
    EXPECT_EQ(sequence.weight, c.sequenceRow);
    EXPECT_EQ(camera.ulid, v[2].second);
    EXPECT_EQ(camera.seq, v[1].second) << "the camera row carries the sequence row's number";
    EXPECT_EQ(camera.weight, c.cameraRow);
  }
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
  // 1e306 t: infinite in kg, a weight that is no number.
  auto huge = rlws();
  // 1e306 times 1000 would be 1e309, above the largest double of about 1.8e308, so the conversion
  // to kg yields infinity.
  huge.frame = "\x02   1e306TG \r\n";
  auto h = sim(huge);
  configs::SetServiceConfigInstance({{service("sy", "toledo", s->Port()), service("huge", "rlws", h->Port())}});
  ASSERT_EQ(capture("sy").Status, "Accepted");  // row 1 is there

  // SQLite then refuses writes on this connection but still answers queries, so the id of row 1
  // stays readable and could be mistaken for the new number. The temporary session ends with the
  // statement, before the capture needs the database.
  ASSERT_TRUE(store::DB()->Lock().Exec("PRAGMA query_only = ON"));
  testing::internal::CaptureStdout();
  auto c = capture("sy");
  std::string out = testing::internal::GetCapturedStdout();
  // Writing is allowed again before the second part; otherwise the infinite weight could fail
  // merely because the database was read-only.
  ASSERT_TRUE(store::DB()->Lock().Exec("PRAGMA query_only = OFF"));
  EXPECT_EQ(c.Status, "Error");
  EXPECT_FALSE(c.ProcessValue.has_value()) << values(c).at(1).second;
  EXPECT_NE(out.find("Fehler beim Abfragen des Strings: "), std::string::npos) << out;

  // A weight that is no number gets no sequence row, so no number either.
  testing::internal::CaptureStdout();
  c = capture("huge");
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.Status, "Error");
  EXPECT_FALSE(c.ProcessValue.has_value());
  EXPECT_NE(out.find("Fehler beim Parsen des Strings: parsing \"inf\": invalid syntax"), std::string::npos) << out;
  auto last = store::Weighings("weighings").GetLastRecord();
  ASSERT_TRUE(last && last->has_value());
  // The id is still 1, so neither failed capture left a row behind.
  EXPECT_EQ((*last)->ID, 1);
}

// The capture conversion reads the terminal's weight text with the drivers' parser.
TEST_F(Capture, SystecWeightTextMustBeAFiniteDecimal) {
  // The C function strtod takes all of these: the first two as special values, the third as
  // hexadecimal, and the last as an overflow to infinity.
  for (const char* text : {"nan", "inf", "0x1A", "1e999"}) {
    scalesim::Options o;
    o.kind = scalesim::Kind::Systec;
    o.period = 20ms;
    o.frame = std::string("\x02G   ") + text + " kg\r";
    auto s = sim(o);
    configs::SetServiceConfigInstance({{service("sy", "toledo", s->Port())}});
    testing::internal::CaptureStdout();
    auto c = capture("sy");
    // The text is not needed, but it must be fetched: GoogleTest allows only one capture of
    // standard output at a time, and the next round starts another.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.Status, "Error") << text;
    EXPECT_FALSE(c.ProcessValue.has_value()) << text;
  }
  auto last = store::Weighings("weighings").GetLastRecord();
  EXPECT_TRUE(!last || !last->has_value());
}

}  // namespace
