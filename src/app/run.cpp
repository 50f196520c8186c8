#include "app/run.h"

#include "logging/log.h"

namespace app {

int RunMainService(int argc, char** argv) {
  logging::Log().Info("qelvo-scale-reader starting");
  return 0;
}

}  // namespace app
