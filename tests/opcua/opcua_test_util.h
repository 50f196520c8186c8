#pragma once
// Shared pieces of the OPC UA tests: the node-opcua controllers (started once per test
// program, on first use), a log capture and short time-outs.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configs/cli_options.h"
#include "configs/service_config.h"
#include "logging/log.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "node_controller.h"
#include "scales/opcua/ua_channel.h"

namespace opcuatest {

inline constexpr const char* kUser = "qelvo-test";
inline constexpr const char* kPassword = "s3cret-pw";

// The SIWAREX and PTM controllers (one server with both node sets), started on first
// use and shared by all tests. Null when node-opcua is missing (skip, or fail under
// CI=true) or the start failed (fail); `why` says which.
NodeController* Controller(std::string* why);

#define REQUIRE_CONTROLLER(var)                                           \
  std::string var##_why;                                                  \
  opcuatest::NodeController* var = opcuatest::Controller(&var##_why);     \
  if (!var) {                                                             \
    if (opcuatest::WhyUnavailable().empty()) FAIL() << var##_why;         \
    PEER_MISSING(var##_why);                                              \
  }

// Time-outs that keep failing tests short.
scales::opcua::ChannelOptions FastOptions();

configs::OPCUAService Service(int port, bool tls = false);

// Captures the log and points the certificate options cert_ at files in a temporary folder;
// restores the log afterwards.
class OpcuaTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::shared_ptr<testsupport::LogCapture> log_;
  std::string dir_;
  configs::OpcuaCertOptions cert_;
};

}  // namespace opcuatest
