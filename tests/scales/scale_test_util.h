#pragma once
// Helpers of the driver tests: simulators on loopback and short time-outs; the rest comes from support/.
#include <gtest/gtest.h>
#include <chrono>
#include <string>

#include "scale_sim.h"
#include "scales/service.h"
#include "support/log_capture.h"
#include "support/net.h"
#include "support/wait.h"

namespace testutil {

using namespace std::chrono_literals;

using testsupport::ClosedPort;
using testsupport::FullListener;
using testsupport::LogCapture;
using testsupport::WaitUntil;

inline std::unique_ptr<scalesim::Simulator> StartSim(const scalesim::Options& o) {
  std::string err;
  auto sim = scalesim::Simulator::Start(o, &err);
  EXPECT_NE(sim, nullptr) << err;
  return sim;
}

// Short time-outs so failing paths end in milliseconds.
inline scales::DriverSettings FastTimeouts() {
  scales::DriverSettings t;
  t.connect = 2s;
  t.read = 2s;
  t.probe = 500ms;
  t.flush = 100ms;
  t.stableWithin = 5s;
  return t;
}

}  // namespace testutil
