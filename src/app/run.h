#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/version.h"
#include "configs/cli_options.h"
#include "status/server.h"

namespace app {

inline constexpr const char* kVersion = common::kVersion;

// Runs the gateway: start-up sequence, then waits. Returns the process exit code.
int RunMainService(int argc, char** argv);

struct CommandLine {
  std::string configPath;
  configs::OpcuaCertOptions opcua;
  bool version = false;  // print name and version, exit 0
  bool check = false;    // commissioning self-test (app/check.h), exit 0 or 1
  std::string statusListen = status::kDefaultListen;  // local status view, or "off"
};

// Parses every argument after the program name. When the process must end here (usage on
// standard error), the result is its exit code: 0 for -h/-help, 2 for a bad command line.
std::optional<int> parseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                    CommandLine& out);

// Runs body; a failure that escapes it is logged at fatal level as
// "Something goes totally wrong:<failure>" and ends the process with exit code 1.
int runGuarded(const std::function<int()>& body);

// Opens /dev/null on whichever of the descriptors 0 to 2 is closed.
void ReopenStandardDescriptors();

// Blocks SIGINT in the calling thread (and so in every thread started after it) and starts
// the watcher that ends the process on the first one: "Shutting down...", the root context
// cancelled, exit code 0 -- or 1 when a fatal record is already ending the process.
void StartInterruptWatcher(common::ContextPtr root);

}  // namespace app
