// The demo path: the operator console in script mode drives the real gateway against scale
// simulators, and its exit code and capture table tell whether every weighing came through.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/paths.h"
#include "support/text.h"

namespace {

using testsupport::BinaryPath;
using testsupport::FirstMatch;

using namespace std::chrono_literals;

class ConsoleScript : public ::testing::Test {
 protected:
  // A scale simulator program; its port.
  std::string Sim(const std::vector<std::string>& args) {
    return e2e::StartScaleSim(*sims_.emplace_back(std::make_unique<e2e::Harness>()), args);
  }

  static std::string Service(const std::string& id, const std::string& protocol, const std::string& type,
                             const std::string& port) {
    return "  - identifier: " + id + "\n    protocol: " + protocol + "\n    type: " + type +
           "\n    ip_address: 127.0.0.1\n    port: \"" + port + "\"\n";
  }

  // Starts the console on the script, then the gateway pointed at it; the console's exit.
  e2e::ExitStatus Run(const std::string& script, const std::string& services) {
    console_.WriteFile("demo.script", script);
    console_.StartProgram(BinaryPath("qelvo-cs-sim"), {"--listen", "127.0.0.1:0", "--user", "gw-1", "--password", "pw-1",
                                                "--timeout", "10", "--script", console_.Path("demo.script")});
    EXPECT_TRUE(console_.WaitForOutput("listening on ws://", 10s)) << console_.Describe();
    std::string url = FirstMatch(console_.Stdout(), R"(listening on (ws://[0-9.:]+))");

    gw_.WriteFile("pakto-scale-config.yaml", "gateway_identifier: gw-1\ngateway_password: pw-1\ncontrol_centre_url: " +
                                                 url + "\ngateway_model: test\nfirmware_version: 1.0.0\n");
    gw_.WriteFile("scale-config.yaml", "services:\n" + services);
    gw_.SetEnv("QELVO_DATE_PROGRAM", "/bin/true");
    gw_.SetEnv("QELVO_CONNECT_RETRY_MS", "300");
    gw_.SetEnv("QELVO_STATUS_DELAY_MAX_MS", "50");
    gw_.SetEnv("QELVO_WS_RETRY_MIN_MS", "100");
    gw_.SetEnv("QELVO_WS_RETRY_UNIT_MS", "5");
    gw_.Start({"-config-path", gw_.Dir()});

    auto st = console_.WaitExit(90s);
    EXPECT_TRUE(st.has_value()) << console_.Describe() << "\n--- gateway ---\n" << gw_.Describe();
    return st.value_or(e2e::ExitStatus{});
  }

  std::string Why() const { return console_.Describe() + "\n--- gateway ---\n" + gw_.Describe(); }

  e2e::Harness console_;
  e2e::Harness gw_;
  std::vector<std::unique_ptr<e2e::Harness>> sims_;
};

// Boot, one capture per kind of scale, a configuration read, a new service list and a
// capture on the scale it added: exit 0 and one table row per capture.
TEST_F(ConsoleScript, DemoPathPassesWithTable) {
  std::string rhewa = Sim({"--kind", "rhewa", "--weight", "12.5", "--unit", "t", "--seq", "100"});
  std::string systec = Sim({"--kind", "systec", "--weight", "1234", "--period", "50"});
  std::string second = Sim({"--kind", "rhewa", "--weight", "7.25", "--unit", "t", "--seq", "500"});
  std::string services = Service("rhewa-1", "tcp", "rhewa", rhewa) + Service("systec-1", "toledo", "systec_toledo", systec);
  console_.WriteFile("extended.yaml", "services:\n" + services + Service("rhewa-2", "tcp", "rhewa", second));

  auto st = Run(
      "# demo\nwait-connect 30\ncapture rhewa-1\ncapture systec-1\nget-config\n"
      "set-services " + console_.Path("extended.yaml") + "\ncapture rhewa-2\n",
      services);
  ASSERT_TRUE(st.exited && st.code == 0) << Why();

  std::string out = console_.Stdout();
  EXPECT_NE(out.find("<- BootNotification"), std::string::npos) << out;
  EXPECT_NE(out.find("-> ChangeConfiguration"), std::string::npos) << out;
  // the table after the header: rows of service, status, weight, seqNumber
  auto table = out.substr(out.rfind("seqNumber"));
  // Rhewa weights in t arrive converted to kg with two decimals.
  for (auto [svc, weight] : {std::pair{"rhewa-1", "12500.00"}, {"systec-1", "1234"}, {"rhewa-2", "7250.00"}}) {
    std::string row = FirstMatch(table, std::string("\n(") + svc + R"( +Accepted +\S+ +[0-9]+)\n)");
    EXPECT_FALSE(row.empty()) << svc << "\n" << table;
    EXPECT_NE(row.find(weight), std::string::npos) << row;
  }
  EXPECT_NE(out.find("script passed"), std::string::npos) << out;
}

// A capture that is not accepted fails the script; the later commands still run, so that
// the table shows every capture.
TEST_F(ConsoleScript, CaptureNotAcceptedFailsScript) {
  std::string rhewa = Sim({"--kind", "rhewa", "--weight", "3", "--unit", "t"});
  auto st = Run("wait-connect 30\ncapture no-such-scale\ncapture rhewa-1\n", Service("rhewa-1", "tcp", "rhewa", rhewa));
  ASSERT_TRUE(st.exited) << Why();
  EXPECT_EQ(st.code, 1) << Why();
  std::string out = console_.Stdout();
  auto table = out.substr(out.rfind("seqNumber"));
  EXPECT_FALSE(FirstMatch(table, R"(\n(rhewa-1 +Accepted))").empty()) << table;
  EXPECT_TRUE(FirstMatch(table, R"(\n(no-such-scale +Accepted))").empty()) << table;
  EXPECT_NE(out.find("script FAILED (1 failure(s))"), std::string::npos) << out;
}

// Without a gateway the script fails at wait-connect, and the command after it does not hang.
TEST_F(ConsoleScript, NoGatewayFailsFast) {
  console_.WriteFile("s", "wait-connect 0.3\ncapture rhewa-1\n");
  console_.StartProgram(BinaryPath("qelvo-cs-sim"), {"--script", console_.Path("s")});
  auto st = console_.WaitExit(10s);
  ASSERT_TRUE(st && st->exited) << console_.Describe();
  EXPECT_EQ(st->code, 1) << console_.Describe();
  EXPECT_NE(console_.Stdout().find("no gateway connected"), std::string::npos) << console_.Describe();
  EXPECT_NE(console_.Stdout().find("no gateway is connected"), std::string::npos) << console_.Describe();
}

}  // namespace
