#pragma once

namespace app {

// Runs the gateway: start-up sequence, then waits. Returns the process exit code.
int RunMainService(int argc, char** argv);

}  // namespace app
