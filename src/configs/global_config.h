#pragma once
// The gateway's global settings: defaults, then pakto-scale-config.yaml, then environment
// variables named like the keys in upper case (a .env file may supply them).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace configs {

inline constexpr int64_t DefaultCameraLPRWindowBeforeSec = 300;
inline constexpr int64_t DefaultCameraLPRWindowAfterSec = 60;
inline constexpr int64_t DefaultCameraLPRMinLength = 3;
inline constexpr int64_t DefaultCameraLPRMaxLength = 8;
inline const std::vector<std::string> DefaultCameraLPRAllowedCountries = {"DE", "DK", "NL", "PL", "SE"};

inline constexpr const char* kGlobalConfigName = "pakto-scale-config";
inline constexpr const char* kSystemConfigDirectory = "/etc/qelvo-gateway/";

struct GlobalConfig {
  std::string GatewayId;
  std::string GatewayPassword;
  std::string ClientIpAddress;
  std::string ControlCentrerURL;
  bool TlsEnabled = false;
  std::string CaCertificate;
  std::string ClientCertificate;
  std::string ClientCertificateKey;
  std::string GatewayModel;
  std::string FirmwareVersion;
  bool DebugMode = false;
  bool DisableStatusNotification = false;
  int64_t StatusReadIntervalSec = 30;
  std::string SentryOrganisation;
  std::string StoragePath;
  std::string CoreAPIURL;
  std::string CoreAPIUsername;
  std::string CoreAPIPassword;
  bool CoreAPIRemember = false;
  int64_t CameraUploadIntervalSec = 30;
  int64_t CameraUploadTimeoutSec = 10;
  bool CameraTLSInsecure = false;
  int64_t CameraRequestTimeoutSec = 10;
  int64_t CameraStorageMaxMB = 50;
  int64_t CameraLPRWaitMs = 1000;
  int64_t CameraLPRWindowBeforeSec = DefaultCameraLPRWindowBeforeSec;
  int64_t CameraLPRWindowAfterSec = DefaultCameraLPRWindowAfterSec;
  bool CameraLPRValidationEnabled = true;
  std::vector<std::string> CameraLPRAllowedCountries = DefaultCameraLPRAllowedCountries;
  int64_t CameraLPRMinLength = DefaultCameraLPRMinLength;
  int64_t CameraLPRMaxLength = DefaultCameraLPRMaxLength;
  int64_t WeighingsMaxRows = 10000;
};

// Where LoadGlobalConfig looks besides the overrides of SetConfigPath (tests point these
// at temporary directories).
struct GlobalConfigLoadOptions {
  std::string envFile = ".env";
  std::string systemConfigDir = kSystemConfigDirectory;
  std::string workingDir = "./";
  // Without a readable file, one with the effective values is left for the operator; the
  // commissioning check only reads and turns this off.
  bool writeDefaultFile = true;
};

// Which file the loader took, or would have taken.
struct GlobalConfigFile {
  std::string path;
  bool found = false;
  std::string error;  // set when the file is there but cannot be read or parsed
};

// Everything SetupGlobalConfig does short of publishing, printing the record and ending the
// process: on failure the error text is the complete fatal message. Records the chosen
// search directory with SetSearchDirectory.
common::Result<GlobalConfig> LoadGlobalConfig(const GlobalConfigLoadOptions& opts = {}, GlobalConfigFile* file = nullptr);

// Loads, publishes GlobalConfigInstance and prints it (passwords masked) on standard output;
// ends the process with exit code 1 on failure.
void SetupGlobalConfig();

common::Status validateGlobalConfig(const GlobalConfig& c);

// The published record (the defaults until SetupGlobalConfig has run).
const GlobalConfig& GlobalConfigInstance();
bool GlobalConfigLoaded();
// Publishes a record; start-up does this once, tests of other parts may do it too.
void SetGlobalConfigInstance(GlobalConfig c);

// Whether camera weighings are uploaded to the core API: core_api_url, core_api_username and
// core_api_password all set, the two credentials in UTF-8.
bool CoreAPIUploadsEnabled(const GlobalConfig& c);

// camera_request_timeout_seconds as every camera request uses it.
struct CameraTimeouts {
  std::chrono::seconds request;  // snapshots and plate lists; 10 s when below 1
  std::chrono::seconds optics;   // each optics call: at least 2 s; 5 s when below 1
};
CameraTimeouts CameraTimeoutsOf(const GlobalConfig& c);

// One line with every field in declaration order, both passwords masked.
std::string FormatGlobalConfig(const GlobalConfig& c);

// Every key in declaration order.
std::vector<std::string> GlobalConfigKeys();

}  // namespace configs
