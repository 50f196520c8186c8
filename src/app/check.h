#pragma once
// Commissioning self-test (-check): loads the configuration and tries, once, what a capture
// would do with every configured scale and camera, and whether the central system can be
// reached. Stores nothing and opens no link to the central system.
#include <chrono>
#include <string>
#include <vector>

#include "cameras/optics.h"
#include "common/error.h"
#include "configs/cli_options.h"
#include "scales/service.h"

namespace app {

struct CheckRow {
  std::string name;     // service identifier, "<service>/<camera label>" or "central system"
  std::string kind;     // rhewa, systec_toledo, rlws, opcua_siwarex, opcua_ptm, camera snapshot,
                        // camera plates, camera optics, storage_path, core API login,
                        // central system, configuration
  std::string address;  // never with user information
  bool ok = false;
  std::chrono::milliseconds took{0};
  std::string detail;  // what was read, or the error; one line
};

struct CheckOptions {
  // Central-system connect and TLS handshake, OPC UA connect and each OPC UA request.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Items tried at the same time.
  int parallel = 8;
  // The limits a capture would use.
  scales::DriverSettings scaleDrivers;
  cameras::OpticsOptions optics;
};

// One row per configured scale service; per camera one for its snapshot, one for its plate
// event list when licenseplate_enabled, one for getOptics when a magnification is set; one for
// storage_path when it is set or a camera is configured; one for the core-API login when
// core_api_url is set; and one for the central system; in configuration order. Needs the
// global settings and the service list loaded. Nothing is created or stored.
std::vector<CheckRow> RunChecks(const CheckOptions& options);

// The table as printed: a header, one line per row, and a closing count.
std::string FormatCheckTable(const std::vector<CheckRow>& rows);

// The whole -check run: loads the configuration from configPath (as -config-path) without
// writing a default file (a missing file is a failed row), runs the checks with OPC UA key
// pairs made in memory only, and prints the table on standard output; every other line the loaders and drivers
// write goes to standard error. Exit code 0 when every row passed, otherwise 1. cert: the
// OPC UA certificate options of the command line.
int RunCheck(const std::string& configPath, const configs::OpcuaCertOptions& cert);

}  // namespace app
