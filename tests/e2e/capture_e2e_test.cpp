// CaptureProcess through the real binary: the test central system asks for weighings from
// scale simulators (TCP terminals, and the node-opcua controllers for OPC UA), and the
// answers and the rows of weighings.db in the gateway's working directory are checked.
// One gateway run serves every capture of a test; the cases differ only in data.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cs_server/server.h"
#include "e2e/evidence_rig.h"
#include "e2e/harness.h"
#include "support/net.h"
#include "support/paths.h"
#include "support/peers.h"
#include "support/sqlite_rows.h"
#include "support/text.h"

// Named, so that its helpers do not clash with those of the other files in a unity build.
namespace capture_e2e {
namespace {

using testsupport::ClosedPort;
using testsupport::FirstMatch;
using testsupport::OnPath;
using testsupport::SourceDir;

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Milliseconds since the epoch in the time part of a ULID (its first 10 characters), or -1.
long long ULIDMillis(const std::string& ulid) {
  static const std::string kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (ulid.size() != 26) return -1;
  long long ms = 0;
  for (size_t i = 0; i < 26; ++i) {
    auto d = kCrockford.find(ulid[i]);
    if (d == std::string::npos) return -1;
    if (i < 10) ms = ms * 32 + static_cast<long long>(d);
  }
  return ms;
}

long long NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One capture and what it must give. `seq` "row" stands for the id of the sequence row the
// capture wrote; `rowType` is the ServiceType of that row, empty when the capture must write none.
struct Case {
  std::string service;
  std::string status;
  std::string weight;  // empty: no process value at all
  std::string seq;
  std::string rowType;
  double rowWeight = 0;
};

class CaptureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cs_.AnswerCalls(e2e::AcceptingCentralSystem);
    cs_.Start();
  }
  void TearDown() override {
    gw_.Stop(SIGINT);
    for (auto& s : sims_) s->Stop(SIGTERM);
    cs_.Stop();
  }

  // A qelvo-scale-sim terminal; its port.
  std::string Sim(const std::vector<std::string>& args) {
    return e2e::StartScaleSim(*sims_.emplace_back(std::make_unique<e2e::Harness>()), args);
  }

  static std::string Service(const std::string& id, const std::string& protocol, const std::string& port,
                             const std::string& extra = "") {
    return "  - identifier: " + id + "\n    protocol: " + protocol + "\n    type: e2e\n    ip_address: 127.0.0.1\n" +
           "    port: \"" + port + "\"\n" + extra;
  }

  // Starts the gateway with the services and waits until it is connected.
  void StartGateway(const std::string& services) {
    gw_.WriteFile("pakto-scale-config.yaml",
                  "gateway_identifier: gw-cap\ngateway_password: pw-cap\ncontrol_centre_url: " + cs_.URL() +
                      "\ngateway_model: test\nfirmware_version: 1.0.0\ndisable_statusnotification: true\n");
    gw_.WriteFile("scale-config.yaml", "services:\n" + services);
    gw_.SetEnv("QELVO_DATE_PROGRAM", "/bin/true");
    gw_.SetEnv("QELVO_CONNECT_RETRY_MS", "300");
    gw_.SetEnv("QELVO_STATUS_DELAY_MAX_MS", "50");
    gw_.SetEnv("QELVO_WS_RETRY_MIN_MS", "100");
    gw_.SetEnv("QELVO_WS_RETRY_UNIT_MS", "5");
    gw_.SetEnv("QELVO_SCALE_READ_TIMEOUT_MS", "800");
    gw_.Start({"-config-path", gw_.Dir()});
    ASSERT_TRUE(gw_.WaitForOutput("connected to central system", 20s)) << gw_.Describe();
  }

  // A CaptureProcess call; the answer frame, or null after the time-out.
  json Capture(const std::string& service, std::chrono::milliseconds timeout = 15s) {
    return e2e::CallCapture(cs_, "cap-" + std::to_string(++next_), service, timeout);
  }

  // Runs the captures in order, checks each answer, then the rows of weighings.db.
  void Check(const std::vector<Case>& cases) {
    const long long started = NowMillis();
    std::vector<std::string> seqs;
    for (const auto& c : cases) {
      SCOPED_TRACE("capture " + c.service);
      json a = Capture(c.service);
      seqs.emplace_back();
      ASSERT_TRUE(a.is_array()) << "no answer\n" << gw_.Describe();
      ASSERT_EQ(a[0], 3) << a;
      const json& p = a[2];
      EXPECT_EQ(p.value("status", ""), c.status) << p << "\n" << gw_.Describe();
      json pv = p.value("processValue", json::array());
      if (c.weight.empty()) {
        EXPECT_TRUE(pv.empty()) << p;
        continue;
      }
      ASSERT_EQ(pv.size(), 1u) << p;
      EXPECT_TRUE(pv[0].contains("timestamp")) << p;
      std::vector<std::string> measurands;
      std::string weight, seq;
      for (const auto& sv : pv[0].value("sampledValue", json::array())) {
        measurands.push_back(sv.value("measurand", ""));
        if (measurands.back() == "weight") weight = sv.value("value", "");
        if (measurands.back() == "seqNumber") seq = sv.value("value", "");
        for (const char* unset : {"context", "format", "unit"}) EXPECT_EQ(sv.value(unset, ""), "") << sv;
      }
      // No cameras at these services, so no "ulid" value.
      EXPECT_EQ(measurands, (std::vector<std::string>{"weight", "seqNumber"})) << p;
      EXPECT_EQ(weight, c.weight) << p;
      if (c.seq != "row") {
        EXPECT_EQ(seq, c.seq) << p;
      }
      seqs.back() = seq;
    }
    const long long ended = NowMillis();

    // The sequence rows, in the gateway's own database file, opened read-only.
    ASSERT_TRUE(gw_.Exists("weighings.db")) << gw_.Describe();
    std::string why;
    json rows = testsupport::SqliteJSON(gw_.Path("weighings.db"),
                      "SELECT id, ServiceID, ServiceType, Weight, ULID, SeqNumber FROM weighings ORDER BY id", &why);
    ASSERT_TRUE(rows.is_array()) << why;
    size_t expected = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE("row of " + c.service);
      size_t of = 0;
      for (const auto& r : rows) of += r.value("ServiceID", "") == c.service;
      if (c.rowType.empty()) {
        EXPECT_EQ(of, 0u) << rows.dump(1);
        continue;
      }
      ++expected;
      const json* row = nullptr;
      for (const auto& r : rows) {
        if (std::to_string(r.value("id", -1LL)) == seqs[i]) row = &r;
      }
      ASSERT_NE(row, nullptr) << "no row with id " << seqs[i] << "\n" << rows.dump(1);
      EXPECT_EQ(row->value("ServiceID", ""), c.service);
      EXPECT_EQ(row->value("ServiceType", ""), c.rowType);
      EXPECT_NEAR(row->value("Weight", -1.0), c.rowWeight, 0.005);
      EXPECT_EQ(row->value("SeqNumber", json("")), json(""));  // a sequence row has no number of its own
      std::string ulid = row->value("ULID", "");
      long long ms = ULIDMillis(ulid);
      EXPECT_GE(ms, started - 1000) << ulid;
      EXPECT_LE(ms, ended + 1000) << ulid;
    }
    EXPECT_EQ(rows.size(), expected) << rows.dump(1);
    // ULIDs are unique.
    std::set<std::string> ulids;
    for (const auto& r : rows) ulids.insert(r.value("ULID", ""));
    EXPECT_EQ(ulids.size(), rows.size());
  }

  cs::Server cs_;
  e2e::Harness gw_;
  std::vector<std::unique_ptr<e2e::Harness>> sims_;
  int next_ = 0;
};

// Every TCP terminal kind and the ways a capture fails, against one gateway run.
TEST_F(CaptureE2E, TcpTerminals) {
  std::string services =
      Service("rhewa-1", "tcp", Sim({"--kind", "rhewa", "--weight", "12.5", "--unit", "t", "--seq", "100"})) +
      Service("systec-1", "toledo", Sim({"--kind", "systec", "--weight", "12.3", "--period", "50"})) +
      Service("systec-bad", "toledo", Sim({"--kind", "systec", "--frame", "\\x02G   12,3x kg\\r", "--period", "50"})) +
      // 2205 lb settle after two frames in motion; stable mode converts to kg.
      Service("rlws-stable", "rlws",
              Sim({"--kind", "rlws", "--weight", "2205", "--unit", "L", "--motion-frames", "2", "--period", "50"})) +
      // actual mode takes the first frame, in motion: 1240 - 3 * 6 kg.
      Service("rlws-actual", "rlws",
              Sim({"--kind", "rlws", "--weight", "1240", "--unit", "K", "--motion-frames", "3", "--period", "50"}),
              "    actual_mode: true\n") +
      // alibi mode: weight as read (no conversion), seqNumber = alibi count after the print - 1.
      Service("rlws-alibi", "rlws",
              Sim({"--kind", "rlws", "--rlws-port", "demand", "--weight", "2205", "--unit", "L", "--motion-frames", "1",
                   "--alibi-count", "56"}),
              "    alibi_mode: true\n") +
      Service("rhewa-silent", "tcp", Sim({"--kind", "rhewa", "--fault", "silent"})) +
      Service("rhewa-refused", "tcp", ClosedPort());
  ASSERT_FALSE(HasFailure());
  StartGateway(services);
  ASSERT_FALSE(HasFailure());

  Check({
      {"rhewa-1", "Accepted", "12500.00", "100", "", 0},
      {"systec-1", "Accepted", "12.3", "row", "systec_toledo", 12.3},
      {"rlws-stable", "Accepted", "1000.17", "row", "rlws", 2205 / 2.20462},
      {"rlws-actual", "Accepted", "1222.00", "row", "rlws", 1222},
      {"rlws-alibi", "Accepted", "2205.00", "56", "", 0},
      {"rhewa-1", "Accepted", "12500.00", "101", "", 0},
      {"no-such-scale", "Rejected", "", "", "", 0},
      {"rhewa-silent", "InProgress", "", "", "", 0},  // after the terminal's read time-out
      {"rhewa-refused", "Rejected", "", "", "", 0},
      // A weight that is not a number answers "Error" (never "Accepted" without a weight), and no row is written.
      {"systec-bad", "Error", "", "", "", 0},
      {"systec-1", "Accepted", "12.3", "row", "systec_toledo", 12.3},
  });
  EXPECT_NE(gw_.Stdout().find("Fehler beim Parsen des Strings: "), std::string::npos) << gw_.Describe();
  EXPECT_TRUE(gw_.Running()) << gw_.Describe();
}

// PTM and SIWAREX against the node-opcua controllers of tools/opcua-sim (one process with both).
TEST_F(CaptureE2E, OpcuaControllers) {
  const std::string sim = SourceDir() + "/tools/opcua-sim";
  const std::string node = OnPath("node");
  if (node.empty()) PEER_MISSING("node is not on PATH (scripts/install-deps.sh installs it)");
  if (!fs::exists(sim + "/node_modules/node-opcua")) {
    PEER_MISSING("node-opcua is not installed in " + sim + " (run scripts/install-deps.sh)");
  }
  auto& ctl = *sims_.emplace_back(std::make_unique<e2e::Harness>());
  ctl.StartProgram(node, {sim + "/controllers.js", "--port", "0", "--pki", ctl.Path("pki"), "--value", "1234.5",
                          "--result", "B;1200;kg;T;0", "--protocol", "4711", "--delay", "20"});
  ASSERT_TRUE(ctl.WaitForOutput("ready endpoint=", 60s)) << ctl.Describe();
  const std::string out = ctl.Stdout();
  const std::string port = FirstMatch(out, R"(ready endpoint=\S+ port=([0-9]+))");
  auto nodeId = [&](const std::string& name) { return FirstMatch(out, "node " + name + R"( (\S+))"); };
  ASSERT_FALSE(port.empty()) << out;

  std::string siwarexNodes = "    nodes:\n";
  for (const char* n : {"RequestStatus", "IdProtocol", "Weight", "ActualWeightValue", "ErrorCode"}) {
    ASSERT_FALSE(nodeId(n).empty()) << n << "\n" << out;
    siwarexNodes += std::string("      ") + n + ": \"" + nodeId(n) + "\"\n";
  }
  ASSERT_FALSE(nodeId("ActualValue").empty()) << out;
  StartGateway(Service("ptm-1", "opcua_ptm", port,
                       "    tls_enabled: false\n    nodes:\n      ActualValue: \"" + nodeId("ActualValue") + "\"\n") +
               Service("siwarex-1", "opcua_siwarex", port, "    tls_enabled: false\n" + siwarexNodes));
  ASSERT_FALSE(HasFailure());

  Check({
      {"ptm-1", "Accepted", "1234.50", "row", "opcua_ptm", 1234.5},
      {"siwarex-1", "Accepted", "1200", "4711", "", 0},
      {"siwarex-1", "Accepted", "1200", "4712", "", 0},
      {"ptm-1", "Accepted", "1234.50", "row", "opcua_ptm", 1234.5},
  });
  EXPECT_TRUE(gw_.Running()) << gw_.Describe();
}

}  // namespace
}  // namespace capture_e2e
