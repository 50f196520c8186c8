/*
 * Keeps one controller process for the whole test program and supplies the options, service
 * settings and fixture the tests share. Controller starts the process on first use and gives later
 * callers the same pointer or the same error text, and a global test environment stops it at the
 * end.
 */
#include "opcua_test_util.h"

#include <filesystem>

namespace opcuatest {

namespace {

struct Controllers {
  std::once_flag once;
  NodeController controller;
  std::string error;
};

Controllers& controllers() {
  static Controllers c;
  return c;
}

// Stops the controllers when the test program ends.
class StopControllers : public testing::Environment {
 public:
  // Does nothing harmful when no test asked for a controller: Stop then finds no process, pipe or
  // thread.
  void TearDown() override { controllers().controller.Stop(); }
};
// GoogleTest takes ownership of the object. Registration runs during static initialisation, before
// the tests start.
testing::Environment* const stopEnv = testing::AddGlobalTestEnvironment(new StopControllers);

}  // namespace

NodeController* Controller(std::string* why) {
  if (auto reason = WhyUnavailable(); !reason.empty()) {
    *why = reason;
    return nullptr;
  }
  auto& c = controllers();
  // A failed start is not retried: the lambda returns normally, so the flag counts as done and
  // c.error stays.
  std::call_once(c.once, [&c] {
    // Generous: a start takes about 2 s, far longer on a busy machine.
    c.error = c.controller.Start("controllers.js", {"--user", kUser, "--password", kPassword, "--delay", "50"},
                                 std::chrono::seconds(150));
  });
  if (!c.error.empty()) {
    *why = c.error;
    return nullptr;
  }
  return &c.controller;
}

scales::opcua::ChannelOptions FastOptions() {
  scales::opcua::ChannelOptions o;
  o.connectTimeout = std::chrono::seconds(5);
  o.requestTimeout = std::chrono::seconds(5);
  return o;
}

configs::OPCUAService Service(int port, bool tls) {
  configs::OPCUAService s;
  s.Identifier = "opcua-test";
  s.Type = "opcua_siwarex";
  s.IpAddress = "127.0.0.1";
  s.Port = std::to_string(port);
  s.TLSEnabled = tls;
  if (tls) {
    s.Username = kUser;
    s.Password = kPassword;
  }
  return s;
}

void OpcuaTest::SetUp() {
  log_ = testsupport::LogCapture::Install();
  char tmpl[] = "/tmp/opcua-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  auto& o = cert_;
  o.cert = dir_ + "/cert.pem";
  o.key = dir_ + "/key.pem";
  o.genCert = true;
  o.appUri = configs::kDefaultOpcuaAppURI;
}

void OpcuaTest::TearDown() {
  // Later log lines go to stderr again, not to this test's capture.
  logging::Log().SetOutputs({logging::StderrOutput()});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace opcuatest
