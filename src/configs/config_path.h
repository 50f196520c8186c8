#pragma once
// Where the two configuration files are looked for: the overrides of the command line
// and the search directory chosen while the global settings load (reused for the service list).
#include <string>

#include "common/error.h"

namespace configs {

struct ConfigLocation {
  std::string configDirOverride;          // both files are searched in (and written to) this directory
  std::string globalConfigFileOverride;   // exact path of pakto-scale-config.yaml
  std::string serviceConfigFileOverride;  // exact path of scale-config.yaml
};

// Interprets the config-path option; never fails.
void SetConfigPath(const std::string& path);
const ConfigLocation& GetConfigLocation();
// For tests: forget every override and the search directory.
void ResetConfigLocation();

// The directory the global settings were searched in (set while they load; "./" by default).
std::string SearchDirectory();
void SetSearchDirectory(const std::string& dir);

// Whether the path exists and can be opened for reading; an error for failures other than
// "does not exist".
common::Result<bool> checkPath(const std::string& path);

}  // namespace configs
