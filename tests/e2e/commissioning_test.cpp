// What a technician meets on site, through the real binary: -version, the -check self-test
// against scale simulators, node-opcua controllers, a simulated camera and a test central
// system, and the warning about an empty control_centre_url.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_sim.h"
#include "core_sim/core_sim.h"
#include "cs_server/certs.h"
#include "cs_server/server.h"
#include "e2e/harness.h"
#include "support/net.h"
#include "support/paths.h"
#include "support/peers.h"
#include "support/process.h"
#include "scale_sim.h"

namespace commissioning_e2e {
namespace {

using testsupport::ClosedPort;
using testsupport::OnPath;
using testsupport::SourceDir;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns capture group 1 of the first match anywhere in the text, so the pattern needs a group.
// No match gives "", which callers such as Controllers() read as "not printed".
std::string Find(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

// The cells of one table line after its name, which becomes the map key. The order of the fields
// is the order of the columns, because ParseTable fills them by position.
struct Row {
  std::string kind, address, result, time, detail;
};

// The table by row name, cut at the header's column starts. A camera has up to three rows
// of one name: they are keyed "<name> snapshot", "<name> plates" and "<name> optics".
std::map<std::string, Row> ParseTable(const std::string& out) {
  std::map<std::string, Row> rows;
  std::istringstream in(out);
  std::string line;
  // Column starts taken from the header line. As long as it is empty, the header has not been seen
  // yet.
  std::vector<size_t> at;
  // Cell i runs from its own column start to the next one, the last cell to the end of the line. A
  // line that ends before the column gives "", since substr would throw there. For a blank cell
  // find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole cell is erased.
  auto cell = [&](const std::string& l, size_t i) {
    size_t from = at[i], to = i + 1 < at.size() ? at[i + 1] : l.size();
    if (from >= l.size()) return std::string();
    std::string c = l.substr(from, to - from);
    c.erase(c.find_last_not_of(' ') + 1);
    return c;
  };
  while (std::getline(in, line)) {
    if (at.empty()) {
      // Skips whatever is printed before the table. The header's labels must stand in this order,
      // because cell() uses the next entry as the end of a column.
      if (line.rfind("NAME ", 0) != 0) continue;
      for (const char* h : {"NAME", "KIND", "ADDRESS", "RESULT", "TIME", "DETAIL"}) at.push_back(line.find(h));
      continue;
    }
    // The summary line closes the table; without this stop it would be cut into cells and counted
    // as a row.
    if (line.find(" checks passed") != std::string::npos) break;
    Row r{cell(line, 1), cell(line, 2), cell(line, 3), cell(line, 4), cell(line, 5)};
    std::string key = cell(line, 0);
    // substr(6) drops "camera" but keeps the blank after it: the name "rhewa-1/front-slot1" with
    // the kind "camera snapshot" gives the key "rhewa-1/front-slot1 snapshot". Without the suffix
    // a camera's rows would overwrite each other and the row counts in the tests would be too low.
    if (r.kind.rfind("camera ", 0) == 0) key += r.kind.substr(6);
    rows[key] = r;
  }
  return rows;
}

// The rows as text for failure messages, one per line in key order, without the time.
std::string Describe(const std::map<std::string, Row>& rows) {
  std::string s;
  for (const auto& [name, r] : rows) s += name + " | " + r.kind + " | " + r.address + " | " + r.result + " | " + r.detail + "\n";
  return s;
}

// Fixture for the -check runs. Scale simulators run inside the test process and live as long as
// the fixture; the controllers are a child process that TearDown stops. A test starts its peers
// first, then builds the YAML from their ports and node ids, and passes it to Check().
class CheckE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& h : procs_) h->Stop(SIGTERM);
  }

  // Starts a simulator in this process and returns its port as text for the YAML. A failed start
  // is recorded with EXPECT, because ASSERT cannot be used in a function that returns a value, and
  // "0" is returned. The position in sims_ follows the order of the calls, which
  // AllPassThenThreeFailures relies on.
  std::string Sim(scalesim::Options o) {
    std::string err;
    auto s = scalesim::Simulator::Start(o, &err);
    EXPECT_TRUE(s) << err;
    if (!s) return "0";
    sims_.push_back(std::move(s));
    return std::to_string(sims_.back()->Port());
  }

  static bool PeersInstalled() {
    return !OnPath("node").empty() && fs::exists(SourceDir() + "/tools/opcua-sim/node_modules/node-opcua");
  }

  // Both node-opcua controllers in one process, with this user login on the secured
  // endpoint. False when they did not start.
  bool Controllers(const std::string& user = "op", const std::string& password = "opcua-secret") {
    const std::string sim = SourceDir() + "/tools/opcua-sim";
    // The harness is stored in procs_ before the program starts, so TearDown stops the process
    // even when a later check ends the test.
    auto& ctl = *procs_.emplace_back(std::make_unique<e2e::Harness>());
    ctl.StartProgram(OnPath("node"), {sim + "/controllers.js", "--port", "0", "--pki", ctl.Path("pki"), "--value", "812.5",
                            "--user", user, "--password", password});
    EXPECT_TRUE(ctl.WaitForOutput("ready endpoint=", 60s)) << ctl.Describe();
    // The port and the node ids are taken from one copy of the output, made after the ready line
    // was seen.
    const std::string out = ctl.Stdout();
    opcuaPort_ = Find(out, R"(ready endpoint=\S+ port=([0-9]+))");
    for (const char* n : {"RequestStatus", "IdProtocol", "Weight", "ActualWeightValue", "ErrorCode", "ActualValue"}) {
      nodes_[n] = Find(out, std::string("node ") + n + R"( (\S+))");
    }
    // Only the port decides the result. A node line that was not found leaves an empty id in
    // nodes_.
    return !opcuaPort_.empty();
  }

  // One entry of the services list. The extra text must be whole lines indented by four spaces and
  // ending in a newline, so that it belongs to this entry and another entry can be appended
  // directly.
  static std::string Service(const std::string& id, const std::string& protocol, const std::string& port,
                             const std::string& extra = "") {
    return "  - identifier: " + id + "\n    protocol: " + protocol + "\n    ip_address: 127.0.0.1\n    port: \"" + port +
           "\"\n" + extra;
  }
  // Needs the ids that Controllers() puts into nodes_. The port is a parameter so that a test can
  // point a valid configuration at a closed port.
  std::string Ptm(const std::string& id, const std::string& port) {
    return Service(id, "opcua_ptm", port, "    nodes:\n      ActualValue: \"" + nodes_["ActualValue"] + "\"\n");
  }
  // Uses the secured endpoint with the default login of Controllers(), so the user and password
  // here must change together with those defaults.
  std::string Siwarex(const std::string& id) {
    std::string s = "    tls_enabled: true\n    username: op\n    password: opcua-secret\n    actual_mode: true\n    nodes:\n";
    for (const char* n : {"RequestStatus", "IdProtocol", "Weight", "ActualWeightValue", "ErrorCode"}) {
      s += std::string("      ") + n + ": \"" + nodes_[n] + "\"\n";
    }
    return Service(id, "opcua_siwarex", opcuaPort_, s);
  }
  // An Axis camera with plate list and zoom, as a capture would use it.
  static std::string WithCamera(const std::string& service, const std::string& base, const std::string& password) {
    // The camera lines continue the last entry of the given text, so this must wrap a single
    // service before others are appended. The configured magnification of 2.5 differs on purpose
    // from the value the camera simulator reports.
    return service + "    cameras:\n      - position: Front\n        slot: 1\n        vendor: axis\n        base_url: \"" +
           base + "\"\n        licenseplate_enabled: true\n        optics:\n          magnificationLevel: 2.5\n" +
           "        auth:\n          username: cam\n          password: " + password + "\n";
  }

  // One -check run in a fresh directory; its table by row name.
  std::map<std::string, Row> Check(e2e::Harness& h, const std::string& global, const std::string& services,
                                   e2e::ExitStatus& status) {
    // Writes both configuration files, then runs the binary to its end. The harness stays with the
    // caller, who can inspect output and files afterwards; the exit status comes back through the
    // reference. An empty services text leaves a list without entries.
    h.WriteFile("pakto-scale-config.yaml", global);
    h.WriteFile("scale-config.yaml", "services:\n" + services);
    // A silent terminal must fail quickly; AllPassThenThreeFailures expects this very value in the
    // text "timeout after 700ms".
    h.SetEnv("QELVO_SCALE_READ_TIMEOUT_MS", "700");
    h.SetEnv("QELVO_CHECK_TIMEOUT_MS", "5000");
    status = h.Run({"-check", "-config-path", h.Dir()}, 90s);
    return ParseTable(h.Stdout());
  }

  // In the order of the Sim() calls; tests may index it to see what a simulator received.
  std::vector<std::unique_ptr<scalesim::Simulator>> sims_;
  std::vector<std::unique_ptr<e2e::Harness>> procs_;
  std::string opcuaPort_;
  // Node id by node name, filled by Controllers().
  std::map<std::string, std::string> nodes_;
};

TEST(Version, PrintsNameAndVersion) {
  e2e::Harness h;
  auto s = h.Run({"-version"});
  ASSERT_TRUE(s.exited) << h.Describe();
  EXPECT_EQ(s.code, 0);
  // regex_match must cover the whole output, so an extra log line on stdout fails the test as
  // well.
  EXPECT_TRUE(std::regex_match(h.Stdout(), std::regex(R"(qelvo-scale-reader [0-9]+\.[0-9]+\.[0-9]+\n)"))) << h.Stdout();
  EXPECT_FALSE(h.Exists("pakto-scale-config.yaml"));  // nothing loaded
}

// Every kind of device passes; then a silent terminal, a camera with a wrong password (its
// snapshot, plate list and optics rows) and a controller that is down fail exactly their own
// rows, and the run ends with 1.
TEST_F(CheckE2E, AllPassThenThreeFailures) {
  if (!PeersInstalled()) PEER_MISSING("Node.js or node-opcua missing (scripts/install-deps.sh --test)");
  ASSERT_TRUE(Controllers());
  cs::Server cs;
  cs.Start();
  camsim::Options camOpts;
  camOpts.auth = camsim::Auth::Basic, camOpts.username = "cam", camOpts.password = "cam-secret-1";
  // The camera stands at 1.25 while WithCamera configures 2.5. The optics row must show 1.25,
  // which proves that the value was read from the camera and not copied from the settings.
  camOpts.anchorAtSnapshot = false, camOpts.magnification = 1.25;
  camsim::PlateEvent reading;
  reading.plate = "LK-AB123", reading.offset = -60s;
  camOpts.events = {reading};
  camsim::CameraSim camera(camOpts);
  ASSERT_TRUE(camera.Start());

  scalesim::Options rhewa;
  // 12.5 t must appear in the table as 12500 kg (12.5 * 1000), together with the sequence number
  // 100.
  rhewa.weight = 12.5, rhewa.unit = "t", rhewa.seq = 100;
  scalesim::Options systec;
  systec.kind = scalesim::Kind::Systec, systec.weight = 1234, systec.period = 50ms;
  scalesim::Options alibi;
  alibi.kind = scalesim::Kind::RLWS, alibi.rlwsPort = scalesim::RLWSPort::Demand, alibi.weight = 1240, alibi.unit = "K";
  // A copy of the working terminal, so that the fault is the only difference between the two.
  scalesim::Options silent = rhewa;
  silent.fault = scalesim::Fault::Silent;
  // The declarators are evaluated from left to right, which makes the alibi indicator sims_[2].
  // The check for KPRINT below depends on that order.
  const std::string rhewaPort = Sim(rhewa), systecPort = Sim(systec), alibiPort = Sim(alibi), silentPort = Sim(silent);
  const std::string alibiYaml = "    alibi_mode: true\n";

  const std::string global = "gateway_identifier: gw-check\ngateway_password: gw-secret-99\ncontrol_centre_url: " +
                             cs.URL() + "\nstorage_path: images\n";
  {
    SCOPED_TRACE("all pass");
    e2e::Harness h;
    e2e::ExitStatus s;
    auto rows = Check(h, global,
                      WithCamera(Service("rhewa-1", "tcp", rhewaPort), camera.BaseURL(), "cam-secret-1") +
                          Service("toledo-1", "toledo", systecPort) + Service("rlws-alibi", "rlws", alibiPort, alibiYaml) +
                          Ptm("ptm-1", opcuaPort_) + Siwarex("siwarex-1"),
                      s);
    ASSERT_TRUE(s.exited) << h.Describe();
    EXPECT_EQ(s.code, 0) << h.Describe();
    // Ten rows: five services, three for the camera, the image directory and the central system.
    // The count also catches a row that is missing or whose key overwrote another.
    ASSERT_EQ(rows.size(), 10u) << h.Stdout();
    for (const auto& [name, r] : rows) EXPECT_EQ(r.result, "PASS") << name << ": " << r.detail << "\n" << h.Stderr();
    EXPECT_EQ(rows["rhewa-1"].kind, "rhewa");
    EXPECT_NE(rows["rhewa-1"].detail.find("weight 12500 kg, seqNumber 100"), std::string::npos) << Describe(rows);
    EXPECT_NE(rows["toledo-1"].detail.find("1234"), std::string::npos) << Describe(rows);
    EXPECT_NE(rows["ptm-1"].detail.find("812.5"), std::string::npos) << Describe(rows);
    // The name of the security policy shows that the connection went through the secured endpoint.
    EXPECT_NE(rows["siwarex-1"].detail.find("Basic256Sha256"), std::string::npos) << Describe(rows);
    EXPECT_EQ(rows["rhewa-1/front-slot1 snapshot"].address, camera.BaseURL() + "/axis-cgi/jpg/image.cgi");
    EXPECT_EQ(rows["rhewa-1/front-slot1 plates"].address, camera.BaseURL() + "/local/fflprapp/events.cgi");
    EXPECT_NE(rows["rhewa-1/front-slot1 plates"].detail.find("1 event"), std::string::npos) << Describe(rows);
    EXPECT_EQ(rows["rhewa-1/front-slot1 optics"].address, camera.BaseURL() + "/axis-cgi/opticscontrol.cgi");
    EXPECT_NE(rows["rhewa-1/front-slot1 optics"].detail.find("magnification 1.25"), std::string::npos) << Describe(rows);
    EXPECT_EQ(rows["central system"].address, cs.URL());
    // One request of each kind; the zoom was only read.
    ASSERT_TRUE(camera.WaitFor([](const auto& log) { return log.size() >= 3; }, 10s));
    std::vector<std::string> asked;
    for (const auto& r : camera.Requests()) asked.push_back(r.method + " " + r.path + " " + std::to_string(r.status));
    // Sorted, so the comparison does not depend on the order in which the requests arrived.
    // Comparing the whole list also fails on any additional request.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /axis-cgi/jpg/image.cgi 200", "GET /local/fflprapp/events.cgi 200",
                                               "POST /axis-cgi/opticscontrol.cgi 200"}));
    // The optics request is a POST even when it only reads, so the request list alone cannot show
    // that the zoom was left as it was.
    EXPECT_TRUE(camera.ZoomChanges().empty());
    // The alibi indicator was only polled: nothing printed into its alibi memory.
    EXPECT_NE(sims_[2]->Received().find("SF#1"), std::string::npos);
    // The absence of a print command means something only because the line above proves that the
    // indicator was really polled.
    EXPECT_EQ(sims_[2]->Received().find("KPRINT"), std::string::npos);
    // Nothing stored, no link opened, no secret shown.
    EXPECT_FALSE(h.Exists("weighings.db"));
    EXPECT_FALSE(h.Exists("log"));
    EXPECT_FALSE(h.Exists("cert.pem"));  // the secured controller saw a pair made in memory
    EXPECT_FALSE(h.Exists("key.pem"));
    // The central-system row must get by without a WebSocket handshake, so the server has seen
    // none.
    EXPECT_TRUE(cs.Handshakes().empty());
    for (const char* secret : {"gw-secret-99", "cam-secret-1", "opcua-secret"}) {
      EXPECT_EQ(h.Output().find(secret), std::string::npos) << secret;
    }
  }
  {
    SCOPED_TRACE("three failures");
    e2e::Harness h;
    e2e::ExitStatus s;
    // The same simulators serve this run too, so their logs already hold the requests of the first
    // one; that is why exact requests are compared only above. The alibi indicator gives way to
    // the silent terminal, which keeps the number of rows at ten.
    auto rows = Check(h, global,
                      WithCamera(Service("rhewa-1", "tcp", rhewaPort), camera.BaseURL(), "wrong-password") +
                          Service("silent-1", "tcp", silentPort) + Service("toledo-1", "toledo", systecPort) +
                          Ptm("ptm-down", ClosedPort()) + Siwarex("siwarex-1"),
                      s);
    ASSERT_TRUE(s.exited) << h.Describe();
    EXPECT_EQ(s.code, 1) << h.Describe();
    ASSERT_EQ(rows.size(), 10u) << h.Stdout();
    // Row key and a fragment its detail must contain. A row that is not listed here has to pass.
    std::map<std::string, std::string> failing = {
        {"silent-1", "timeout after 700ms"},
        {"rhewa-1/front-slot1 snapshot", "unexpected status 401"},
        {"rhewa-1/front-slot1 plates", "unexpected status 401"},
        {"rhewa-1/front-slot1 optics", "unexpected status 401"},
        {"ptm-down", "connect"},
    };
    // The loop sees only rows that exist. A failing row that was never printed is caught by the
    // row count above and by the summary below.
    for (const auto& [name, r] : rows) {
      auto f = failing.find(name);
      if (f == failing.end()) {
        EXPECT_EQ(r.result, "PASS") << name << ": " << r.detail;
      } else {
        EXPECT_EQ(r.result, "FAIL") << name;
        EXPECT_NE(r.detail.find(f->second), std::string::npos) << name << ": " << r.detail;
      }
    }
    // Ten rows less the five in the failing map.
    EXPECT_NE(h.Stdout().find("5 of 10 checks passed"), std::string::npos) << h.Stdout();
    EXPECT_EQ(h.Output().find("wrong-password"), std::string::npos);
  }
  cs.Stop();
}

// The central-system row: resolved, connected, and the TLS handshake when tls_enabled.
TEST_F(CheckE2E, CentralSystemRow) {
  const auto ca = cs::MakeCA("check test CA");
  // Issued for the address that tlsURL uses, so in the case without the CA the unknown issuer is
  // the only thing wrong.
  const auto leaf = cs::IssueCert(ca, "127.0.0.1", {"127.0.0.1"}, {}, false);
  cs::ServerOptions tlsOpts;
  tlsOpts.TLS = true;
  tlsOpts.CertPEM = leaf.CertPEM;
  tlsOpts.KeyPEM = leaf.KeyPEM;
  cs::Server plain;
  cs::Server tls(tlsOpts);
  plain.Start();
  tls.Start();
  const std::string tlsURL = "wss://127.0.0.1:" + std::to_string(tls.Port());

  // One configuration of the central system and the row it must give. An empty says accepts any
  // detail, because find("") returns 0.
  struct Case {
    std::string name, url;
    bool tls = false, withCA = false;
    std::string result, says;
  } cases[] = {
      {"plain", plain.URL(), false, false, "PASS", "TCP connected"},
      {"user info hidden", "ws://gw:pw-in-url@127.0.0.1:" + std::to_string(plain.Port()), false, false, "PASS", ""},
      {"empty", "", false, false, "FAIL", "control_centre_url is empty"},
      {"refused", "ws://127.0.0.1:" + ClosedPort(), false, false, "FAIL", "Connection refused"},
      {"no scheme", "127.0.0.1:80", false, false, "FAIL", "no scheme"},
      {"tls with the CA", tlsURL, true, true, "PASS", "TLS handshake ok"},
      {"tls unknown issuer", tlsURL, true, false, "FAIL", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Harness h;
    // Present in every case, but only withCA makes the settings refer to it.
    h.WriteFile("ca.pem", ca.CertPEM);
    std::string global = "gateway_identifier: gw\ncontrol_centre_url: \"" + c.url + "\"\n";
    if (c.tls) global += "tls_enabled: true\n";
    if (c.withCA) global += "ca_certificate: " + h.Path("ca.pem") + "\n";
    // The system pool must not know the test CA either way.
    h.SetEnv("SSL_CERT_FILE", h.Path("none.pem"));
    h.SetEnv("SSL_CERT_DIR", h.Path("none"));
    e2e::ExitStatus s;
    auto rows = Check(h, global, "", s);
    ASSERT_TRUE(s.exited) << h.Describe();
    EXPECT_EQ(s.code, 1);  // no scale service configured
    EXPECT_EQ(rows["scale services"].result, "FAIL") << h.Stdout();
    // operator[] adds an empty Row when the table has none of this name, so a missing row shows up
    // as a wrong result instead of a crash.
    const Row& r = rows["central system"];
    EXPECT_EQ(r.result, c.result) << r.detail << "\n" << h.Stdout();
    EXPECT_NE(r.detail.find(c.says), std::string::npos) << r.detail;
    EXPECT_EQ(h.Output().find("pw-in-url"), std::string::npos) << h.Output();
  }
  plain.Stop();
  tls.Stop();
}

// -check only reads: an empty configuration directory stays empty and nothing appears in the
// working directory (no default settings file, no database, no key pair).
TEST(CheckReadsOnly, EmptyConfigDirectoryStaysEmpty) {
  e2e::Harness h;
  // The configuration directory lies below the working directory, so a file written to either of
  // the two can be told apart.
  fs::create_directory(h.Path("conf"));
  auto s = h.Run({"-check", "-config-path", h.Path("conf")}, 60s);
  ASSERT_TRUE(s.exited) << h.Describe();
  EXPECT_EQ(s.code, 1);
  EXPECT_TRUE(fs::is_empty(h.Path("conf"))) << h.Describe();
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(h.Dir())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"conf"});
  auto rows = ParseTable(h.Stdout());
  EXPECT_EQ(rows["settings"].result, "FAIL") << h.Stdout();
  EXPECT_EQ(rows["settings"].address, h.Path("conf") + "/pakto-scale-config.yaml");
  EXPECT_NE(rows["settings"].detail.find("not found"), std::string::npos) << h.Stdout();
  EXPECT_EQ(rows["scale services"].address, h.Path("conf") + "/scale-config.yaml");
  EXPECT_NE(rows["scale services"].detail.find("not found"), std::string::npos) << h.Stdout();
  EXPECT_EQ(h.Stderr().find("Write default config file"), std::string::npos) << h.Stderr();
}

// What keeps a site's evidence: the image directory a capture would write and the core-API
// login the uploader would make. A missing directory is not created by the check.
TEST_F(CheckE2E, ImageDirectoryAndCoreAPIRows) {
  cs::Server cs;
  cs.Start();
  coresim::Options coreOpts;
  coreOpts.username = "gateway";
  coreOpts.password = "core-secret-7";
  coresim::CoreSim core(coreOpts);
  scalesim::Options rhewa;
  rhewa.weight = 12.5, rhewa.unit = "t", rhewa.seq = 100;
  const std::string rhewaPort = Sim(rhewa);
  // As root every directory is writable: the unwritable case then runs as "nobody".
  const bool root = ::geteuid() == 0;
  // Skips every case, not only the unwritable one, since the third case cannot be tested as root
  // without changing the user.
  if (root && OnPath("setpriv").empty()) GTEST_SKIP() << "running as root without setpriv";

  // One storage path and core-API login with the two rows they must give. The unwritable flag
  // comes last with a default, so only the case that needs another user has to name it.
  struct Case {
    std::string name, storage;  // storage: relative to the working directory
    std::string coreURL, password;
    std::string storageResult, storageSays, coreResult, coreSays;
    bool unwritable = false;
  } cases[] = {
      {"writable, login ok", "images", core.URL(), "core-secret-7", "PASS", "writable by user", "PASS", "login ok"},
      {"missing below a writable directory", "new/images", core.URL(), "core-secret-7", "PASS", "does not exist yet", "PASS", ""},
      {"unwritable, login refused", "ro/images", core.URL(), "wrong-secret-8", "FAIL", "cannot be created", "FAIL", "401",
       true},
      {"a file in the way, core API down", "file/images", "http://127.0.0.1:" + ClosedPort(), "core-secret-7", "FAIL",
       "is not a directory", "FAIL", "connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Harness h;
    // The four storage cases build on this layout: "images" exists, "new" does not, "ro" cannot be
    // written to, and "file" is a plain file where a directory would be needed.
    fs::create_directory(h.Path("images"));
    fs::create_directory(h.Path("ro"));
    // Read and search for everyone, write for nobody (0555), so a user other than root cannot
    // create "ro/images".
    fs::permissions(h.Path("ro"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    h.WriteFile("file", "not a directory");
    const std::string global = "gateway_identifier: gw\ncontrol_centre_url: " + cs.URL() + "\nstorage_path: " +
                               h.Path(c.storage) + "\ncore_api_url: " + c.coreURL +
                               "\ncore_api_username: gateway\ncore_api_password: " + c.password + "\n";
    // Written here and not through Check(), because Check() runs the binary directly while one
    // case has to start it through setpriv.
    h.WriteFile("pakto-scale-config.yaml", global);
    h.WriteFile("scale-config.yaml", "services:\n" + Service("rhewa-1", "tcp", rhewaPort));
    std::vector<std::string> args = {"-check", "-config-path", h.Dir()};
    if (c.unwritable && root) {
      // The user needs to reach the working directory and read the files in it.
      fs::permissions(fs::path(h.Dir()).parent_path(), fs::perms::owner_all | fs::perms::others_exec);
      // The parent got 0701, enough to pass through it; the working directory gets 0705, so its
      // files can be listed and opened by the other user but nothing can be created in it.
      fs::permissions(h.Dir(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
      // The options go in front of the existing arguments, giving: setpriv --reuid=65534
      // --regid=65534 --clear-groups <binary> -check -config-path <dir>. Clearing the groups
      // matters because root's supplementary groups would otherwise be kept.
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", e2e::Harness::BinaryPath()});
      h.StartProgram(OnPath("setpriv"), args);
    } else {
      h.Start(args);
    }
    auto s = h.WaitExit(60s);
    // The result is empty when the process did not end in time, so it is tested before it is
    // dereferenced.
    ASSERT_TRUE(s && s->exited) << h.Describe();
    auto rows = ParseTable(h.Stdout());
    // The conditional applies to the whole && expression: 0 only when both rows pass, which is the
    // case for the first two entries.
    EXPECT_EQ(s->code, c.storageResult == "PASS" && c.coreResult == "PASS" ? 0 : 1) << h.Describe();
    EXPECT_EQ(rows["rhewa-1"].result, "PASS") << Describe(rows);
    // The lookup of "core API" below may insert into the map, but references to elements of a
    // std::map stay valid.
    const Row& storage = rows["image directory"];
    EXPECT_EQ(storage.address, h.Path(c.storage));
    EXPECT_EQ(storage.result, c.storageResult) << storage.detail;
    EXPECT_NE(storage.detail.find(c.storageSays), std::string::npos) << storage.detail;
    const Row& login = rows["core API"];
    EXPECT_EQ(login.address, c.coreURL + "/api/v2/auth/login");
    EXPECT_EQ(login.result, c.coreResult) << login.detail;
    EXPECT_NE(login.detail.find(c.coreSays), std::string::npos) << login.detail;
    EXPECT_FALSE(h.Exists("new")) << "the check created the image directory";
    EXPECT_EQ(h.Output().find(c.password), std::string::npos) << h.Output();
  }
  EXPECT_TRUE(cs.Handshakes().empty());
  cs.Stop();
}

// The manual's example configuration, with the simulators' addresses and node ids put in,
// passes every row: the scale list of packaging/examples (which the README shows verbatim)
// with the README's global example and with the installed template. Addresses, passwords and
// the central system come from the environment, as the manual says they may.
TEST_F(CheckE2E, ManualExamplesPass) {
  if (!PeersInstalled()) PEER_MISSING("Node.js or node-opcua missing (scripts/install-deps.sh --test)");
  const std::string readme = testsupport::ReadWholeFile(SourceDir() + "/README.md");
  const std::string services = testsupport::ReadWholeFile(SourceDir() + "/packaging/examples/scale-config.example.yaml");
  const std::string installed = testsupport::ReadWholeFile(SourceDir() + "/packaging/examples/pakto-scale-config.yaml");
  // An empty example would make the README comparison below succeed for nothing, because an empty
  // string is found in any text.
  ASSERT_FALSE(services.empty());
  ASSERT_FALSE(installed.empty());
  std::string indented, global;
  {
    std::istringstream in(services);
    // Rebuilds the file as a Markdown code block: four spaces before each line, while empty lines
    // stay empty.
    for (std::string l; std::getline(in, l);) indented += (l.empty() ? "" : "    " + l) + "\n";
    EXPECT_NE(readme.find(indented), std::string::npos) << "the README does not show scale-config.example.yaml as it is";
    // The README's global example: the indented block that starts with its first comment.
    const size_t at = readme.find("    # Identity at the central system");
    ASSERT_NE(at, std::string::npos);
    std::istringstream block(readme.substr(at));
    // The block ends at the first non-empty line that is not indented by four spaces; empty lines
    // inside it are kept.
    for (std::string l; std::getline(block, l) && (l.empty() || l.rfind("    ", 0) == 0);) {
      global += (l.empty() ? "" : l.substr(4)) + "\n";
    }
    EXPECT_NE(global.find("storage_path: /var/lib/qelvo-scale-reader/images"), std::string::npos) << global;
    EXPECT_NE(installed.find("storage_path: /var/lib/qelvo-scale-reader/images"), std::string::npos);
  }

  ASSERT_TRUE(Controllers("gateway", "opc-pw"));
  cs::Server cs;
  cs.Start();
  coresim::Options coreOpts;
  coreOpts.username = "weighbridge-7";
  coreOpts.password = "core-pw";
  coresim::CoreSim core(coreOpts);
  camsim::Options front;
  front.auth = camsim::Auth::Digest, front.username = "gateway", front.password = "cam-pw", front.magnification = 1.5;
  // The copy differs only in the authentication scheme, so one run covers both Digest and Basic.
  camsim::Options rear = front;
  rear.auth = camsim::Auth::Basic;
  camsim::CameraSim frontCam(front), rearCam(rear);
  ASSERT_TRUE(frontCam.Start());
  ASSERT_TRUE(rearCam.Start());
  scalesim::Options rhewa;
  scalesim::Options systec;
  systec.kind = scalesim::Kind::Systec, systec.period = 50ms;
  scalesim::Options alibi;
  alibi.kind = scalesim::Kind::RLWS, alibi.rlwsPort = scalesim::RLWSPort::Demand;
  // Keyed by the last octet of the address in the example. Both controllers run in one process, so
  // 40 and 41 share a port.
  const std::map<std::string, std::string> ports = {
      {"20", Sim(rhewa)}, {"21", Sim(systec)}, {"22", Sim(alibi)}, {"40", opcuaPort_}, {"41", opcuaPort_}};

  std::string list = services;
  list = std::regex_replace(list, std::regex("http://192\\.0\\.2\\.31"), frontCam.BaseURL());
  list = std::regex_replace(list, std::regex("http://192\\.0\\.2\\.32"), rearCam.BaseURL());
  for (const auto& [octet, port] : ports) {
    list = std::regex_replace(list, std::regex("ip_address: 192\\.0\\.2\\." + octet + "( *#[^\\n]*)?\\n( +)port: \"[0-9]+\""),
                              "ip_address: 127.0.0.1\n$2port: \"" + port + "\"");
  }
  for (const auto& [name, id] : nodes_) {
    // The pattern is not anchored, which works because no node name is the ending of another:
    // "Weight:" does not occur in "ActualWeightValue:". Replaced ids are quoted and so cannot
    // match "ns=" directly after the colon again.
    list = std::regex_replace(list, std::regex("(" + name + "): ns=[0-9]+;s=[A-Za-z.]+"), "$1: \"" + id + "\"");
  }
  // An address left over means that one of the patterns no longer fits the example; the run would
  // then try to reach a host that is not a simulator.
  ASSERT_EQ(list.find("192.0.2."), std::string::npos) << list;

  for (const auto& [which, file] : {std::pair{"README global example", global}, std::pair{"installed template", installed}}) {
    SCOPED_TRACE(which);
    e2e::Harness h;
    h.WriteFile(".env", "GATEWAY_IDENTIFIER=weighbridge-7\nCORE_API_USERNAME=weighbridge-7\nCORE_API_PASSWORD='core-pw'\n", 0600);
    h.SetEnv("CONTROL_CENTRE_URL", cs.URL());
    h.SetEnv("TLS_ENABLED", "false");
    h.SetEnv("STORAGE_PATH", h.Path("images"));
    h.SetEnv("CORE_API_URL", core.URL());
    e2e::ExitStatus s;
    // Check() writes the "services:" line itself, so the list is passed from behind that line,
    // which is 10 characters long with its newline.
    auto rows = Check(h, file, list.substr(list.find("services:\n") + 10), s);
    ASSERT_TRUE(s.exited) << h.Describe();
    EXPECT_EQ(s.code, 0) << h.Stdout() << h.Stderr();
    EXPECT_EQ(rows.size(), 12u) << h.Stdout();
    for (const auto& [name, r] : rows) EXPECT_EQ(r.result, "PASS") << name << ": " << r.detail;
    // The service names belong to the example file, so the rows are looked up by kind; each
    // terminal and controller type must still be represented.
    for (const char* kind : {"rhewa", "systec_toledo", "rlws", "opcua_siwarex", "opcua_ptm"}) {
      EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.second.kind == kind; })) << kind;
    }
  }
  cs.Stop();
}

// An empty control_centre_url is said at start and then at most once per period while the
// connect task keeps trying.
TEST(EmptyCentralSystemURL, WarnsAtStartAndRateLimited) {
  const std::string warning = "control_centre_url is empty";
  for (const bool shortPeriod : {false, true}) {
    SCOPED_TRACE(shortPeriod ? "10 ms period" : "default period");
    e2e::Harness h;
    h.WriteFile("pakto-scale-config.yaml", "gateway_identifier: gw\ncontrol_centre_url: \"\"\n");
    h.WriteFile("scale-config.yaml", "services: []\n");
    h.SetEnv("QELVO_DATE_PROGRAM", "/bin/true");
    // A retry every 20 ms gives the test its several attempts within a fraction of a second.
    h.SetEnv("QELVO_CONNECT_RETRY_MS", "20");
    if (shortPeriod) h.SetEnv("QELVO_EMPTY_URL_WARN_MS", "10");
    h.Start({"-config-path", h.Dir()});
    ASSERT_TRUE(h.WaitForOutput(warning, 30s, e2e::Harness::Stream::Err)) << h.Describe();
    // Wait for several further attempts (a fact, not a time).
    auto attempts = [&] {
      // Counts in the whole error output so far, so the number only grows from call to call.
      std::string err = h.Stderr();
      size_t n = 0;
      for (size_t p = 0; (p = err.find("Connecting to Central System", p)) != std::string::npos; ++p) ++n;
      return n;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (attempts() < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // The loop above also ends at its deadline; this check tells the two ways out apart.
    ASSERT_GE(attempts(), 6u) << h.Describe();
    h.Signal(SIGINT);
    auto s = h.WaitExit(10s);
    ASSERT_TRUE(s && s->exited) << h.Describe();
    // Read again after the exit, so that warnings logged since the last poll are counted too.
    std::string err = h.Stderr();
    size_t warnings = 0;
    for (size_t p = 0; (p = err.find(warning, p)) != std::string::npos; ++p) ++warnings;
    // Six attempts include five waits of 20 ms, about 100 ms in all. With a period of 10 ms a
    // second warning is due within that time, while the default period must still hold it back.
    if (shortPeriod) {
      EXPECT_GE(warnings, 2u) << err;
    } else {
      EXPECT_EQ(warnings, 1u) << err;
    }
    EXPECT_NE(err.find("level=warning"), std::string::npos);
  }
}

}  // namespace
}  // namespace commissioning_e2e
