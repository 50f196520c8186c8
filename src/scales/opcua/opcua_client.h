#pragma once
// The OPC UA client the SIWAREX and PTM drivers use: one connection per driver request,
// built from the service's record; security None/anonymous or, with tls_enabled,
// Basic256Sha256/SignAndEncrypt with user name and password and our certificate.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "configs/cli_options.h"
#include "configs/service_config.h"
#include "scales/opcua/status_codes.h"
#include "scales/opcua/ua_channel.h"
#include "scales/opcua/ua_client.h"
#include "scales/opcua/ua_types.h"

namespace scales::opcua {

// Organisation of generated certificates.
inline constexpr std::string_view kCertOrganization = "qelvo-scale-reader OPC UA test client";

class OpcuaClient {
 public:
  std::shared_ptr<UaClient> Client;
  // Never cancelled and without deadline; each call has the time-outs of the options.
  common::ContextPtr Context;

  // The Value attribute of the node (max age 0, both timestamps). A status other than
  // Good comes back as the error, carrying the status code.
  common::Result<Variant> ReadValue(std::string_view nodeId) const;
  // Writes a data value that carries only the value; answers the status of the write.
  common::Result<StatusCode> WriteValue(std::string_view nodeId, const Variant& value) const;
  // Closes session and channel.
  void Close() const;
};

// Connects to opc.tcp://<ip_address>:<port>. Options carry the time-outs (connect 10 s and
// 10 s per request by default) and limits; cert is our certificate on secured connections.
common::Result<OpcuaClient> NewOpcuaClient(const configs::OPCUAService& config, const ChannelOptions& options = {},
                                           const configs::OpcuaCertOptions& cert = {});

// A client for a record whose node set is N (named nodesName in the error); a record with
// another set fails after the connect, as the drivers always did.
template <class N>
common::Result<std::pair<OpcuaClient, N>> ConnectWithNodes(const configs::OPCUAService& config,
                                                           const ChannelOptions& options,
                                                           const configs::OpcuaCertOptions& cert,
                                                           std::string_view nodesName) {
  auto client = NewOpcuaClient(config, options, cert);
  if (!client) return common::Fail(client.error());
  const auto* nodes = std::get_if<N>(&config.Nodes);
  if (!nodes) {
    client->Close();
    return common::Fail(common::Errorf("expected {} but got different type", nodesName));
  }
  return std::pair<OpcuaClient, N>(std::move(*client), *nodes);
}

// One read of the node for a commissioning check; nothing is written. The sample reads
// "<security>; <nodeName> = <value>"; the errors are worded for the check's table.
common::Result<std::string> SampleNode(const configs::OPCUAService& config, const ChannelOptions& options,
                                       const configs::OpcuaCertOptions& cert, const std::string& node,
                                       std::string_view nodeName);

// Writes a self-signed RSA certificate and its PKCS #1 key as PEM files (see the .cpp).
// Ends the process when the certificate or the files cannot be made.
void generate_cert(std::string_view host, int rsaBits, std::string certFile, std::string keyFile);

// The controller certificates (DER) of a trust list: a PEM or DER file, or a directory of
// such files (subfolders are not entered). Files are capped in size and number.
common::Result<std::vector<std::string>> LoadTrustList(const std::string& path);

struct KeyPair {
  std::string certificate;  // DER of the first certificate of the file
  PKey key;
};
// Loads a PEM certificate and its private key and checks that they belong together.
common::Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile);
// The pair generate_cert would write, kept in memory only.
common::Result<KeyPair> GenerateKeyPair(std::string_view host, int rsaBits);

}  // namespace scales::opcua
