#pragma once
// Values of the OPC UA certificate options of the command line; the start-up code fills
// them after parsing, the OPC UA client reads them.
#include <string>

namespace configs {

inline constexpr const char* kDefaultOpcuaAppURI = "urn:qelvo-scale-reader:opcua-client";

struct OpcuaCertOptions {
  std::string cert = "cert.pem";
  std::string key = "key.pem";
  bool genCert = true;
  std::string appUri = kDefaultOpcuaAppURI;
};

// Process-wide; written once at start-up before any scale is read.
inline OpcuaCertOptions& GetOpcuaCertOptions() {
  static OpcuaCertOptions opts;
  return opts;
}

}  // namespace configs
