#pragma once
// The list of scale services (scale-config.yaml): held as raw maps exactly as read, decoded
// into a typed record only when a service is looked up. One reader/writer lock guards the list.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace configs {

// One service as read from the file: an object of texts, numbers, booleans, maps and lists.
using ServiceMap = nlohmann::json;

struct ServiceConfig {
  std::vector<ServiceMap> Services;  // key `services`
  bool operator==(const ServiceConfig&) const = default;
};

struct CameraAuth {
  std::string Username;     // username
  std::string Password;     // password
  bool DigestAuth = false;  // digest_auth
  bool operator==(const CameraAuth&) const = default;
};

struct CameraOptics {
  double MagnificationLevel = 0;        // magnificationLevel
  double MagnificationLevelLegacy = 0;  // magnificationlevel
  bool operator==(const CameraOptics&) const = default;
};

struct CameraConfig {
  std::string Position;     // position
  std::uint8_t Slot = 0;    // slot
  std::string BaseURL;      // base_url
  std::string SnapshotURL;  // snapshot_url
  std::string LicenseURL;   // licenseplate_url
  bool LicenseOn = false;   // licenseplate_enabled
  std::string Vendor;       // vendor
  CameraAuth Auth;          // auth
  CameraOptics Optics;      // optics
  bool operator==(const CameraConfig&) const = default;
};

// The common part of the TCP services.
struct TCPIPService {
  std::string Identifier;             // identifier
  std::string Type;                   // type
  std::string IpAddress;              // ip_address
  std::string Port;                   // port
  std::vector<CameraConfig> Cameras;  // cameras
  bool operator==(const TCPIPService&) const = default;

  TCPIPService& GetTCPIPService() { return *this; }
  const TCPIPService& GetTCPIPService() const { return *this; }
};

struct Rhewa : TCPIPService {
  bool operator==(const Rhewa&) const = default;
};
struct SystecToledo : TCPIPService {
  bool operator==(const SystecToledo&) const = default;
};
struct RLWS : TCPIPService {
  bool ActualMode = false;  // actual_mode
  bool AlibiMode = false;   // alibi_mode
  bool operator==(const RLWS&) const = default;
};

// OPC UA node identifiers in their standard text form (ns=3;s=Weighing.Request).
struct SIWAREX_Nodes {
  std::string RequestStatus;
  std::string IdProtocol;
  std::string Weight;
  std::string ActualWeightValue;
  std::string ErrorCode;
  bool operator==(const SIWAREX_Nodes&) const = default;
};
struct PTM_Nodes {
  std::string ActualValue;
  bool operator==(const PTM_Nodes&) const = default;
};
// The node set of an OPC UA service; monostate when none was decoded.
using Nodes = std::variant<std::monostate, SIWAREX_Nodes, PTM_Nodes>;

struct OPCUAService {
  std::string Identifier;             // identifier
  std::string Type;                   // type
  std::string IpAddress;              // ip_address
  std::string Port;                   // port
  bool TLSEnabled = false;            // tls_enabled
  std::string Username;               // username
  std::string Password;               // password
  configs::Nodes Nodes;               // nodes
  bool ActualMode = false;            // actual_mode
  std::vector<CameraConfig> Cameras;  // cameras
  bool operator==(const OPCUAService&) const = default;
};

// Any decoded service record.
using ServiceRecord = std::variant<Rhewa, SystecToledo, RLWS, OPCUAService>;

// --- the process-wide list ---

// Loads scale-config.yaml into the instance; ends the process when `services` cannot be decoded.
void SetupServiceConfig();
// A copy of the current list, taken under the shared lock.
ServiceConfig ServiceConfigInstance();
// Replaces the list in memory only (start-up and tests).
void SetServiceConfigInstance(ServiceConfig config);

// Decodes the first service with this identifier (prints the decoded record, passwords masked).
common::Result<ServiceRecord> GetServiceByIdentifier(const std::string& id);
// Identifiers in list order; services without a non-empty text identifier are skipped.
std::vector<std::string> ListServiceIdentifiers();
// Replaces (by identifier) or appends the service and rewrites the file.
common::Status WriteServiceConfig(const ServiceMap& service);
common::Status WriteServiceConfig(const ServiceRecord& service);
// Replaces the whole list with the packed list and rewrites the file.
common::Status UpdateServiceConfig(const std::string& compressed);

// Packed form: JSON {"Services": [...]}, gzip, standard base64.
std::string CompressServiceConfig(const ServiceConfig& config);
common::Result<ServiceConfig> UnCompressServiceConfig(const std::string& text);

// A record as a map under the file's keys (with its `protocol`); a map is copied.
ServiceMap structToMap(const ServiceRecord& service);
ServiceMap structToMap(const ServiceMap& service);

// --- decoding, one map at a time ---

// Decodes one service map by its `protocol` (the decoder table).
common::Result<ServiceRecord> DecodeService(const ServiceMap& service);

// --- helpers for the drivers and cameras ---

const std::string& IdentifierOf(const ServiceRecord& service);
const std::vector<CameraConfig>& CamerasOf(const ServiceRecord& service);
// "configs.Rhewa", "configs.OPCUAService", ...
std::string_view TypeNameOf(const ServiceRecord& service);
// The record with field names and values, every password masked.
std::string FormatServiceRecord(const ServiceRecord& service);
// The node set with its type name, field names and quoted values ("<nil>" when absent).
std::string FormatNodesWithType(const Nodes& nodes);
std::string_view TypeNameOf(const Nodes& nodes);

// Where the service file is read from and written to.
struct ServiceFileChoice {
  std::vector<std::string> candidates;  // read: the first that exists
  std::string writeTarget;
};
ServiceFileChoice ChooseServiceFile();

}  // namespace configs
