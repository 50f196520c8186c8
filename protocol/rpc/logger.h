#pragma once
// The module-level logger of paktoj; a VoidLogger unless one is installed.
#include <memory>

#include "logging/logger.h"

namespace paktoj {

// Installs a logger; nullptr restores the VoidLogger. Meant for start-up.
void SetLogger(std::shared_ptr<pakto::logging::Logger> logger);
std::shared_ptr<pakto::logging::Logger> Log();

}  // namespace paktoj
