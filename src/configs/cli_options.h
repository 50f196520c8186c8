#pragma once
// The OPC UA certificate options of the command line; the start-up code hands them to the
// driver factory with the scale time-outs.
#include <string>

namespace configs {

// urn:<client name>:client; the generated certificate carries it as its URI name.
inline constexpr const char* kDefaultOpcuaAppURI = "urn:qelvo-scale-reader:client";

struct OpcuaCertOptions {
  std::string cert = "cert.pem";
  std::string key = "key.pem";
  bool genCert = true;
  std::string appUri = kDefaultOpcuaAppURI;
  // A certificate file (PEM, may hold several, or DER) or a directory of them: the only
  // controller certificates accepted on secured connections. Empty: the certificate the
  // controller presents is trusted.
  std::string trustList;
  // -check writes nothing: with genCert the pair is made in memory, not in cert/key.
  bool keepGeneratedInMemory = false;
};

}  // namespace configs
