#pragma once
// A test whose peer program (Node.js, node-opcua) is not installed skips on a developer's
// machine; under CI=true it fails, so a build machine without the peer cannot pass it unseen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace testsupport {

inline bool PeersRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace testsupport

// Ends the test: a failure under CI=true, a skip otherwise. `why` says what is missing.
#define PEER_MISSING(why)                                            \
  do {                                                               \
    if (testsupport::PeersRequired()) {                              \
      FAIL() << (why) << " (CI=true: the peer is required)";         \
    } else {                                                         \
      GTEST_SKIP() << (why);                                         \
    }                                                                \
  } while (0)
