#pragma once
// A session-level OPC UA client: secure channel, CreateSession, ActivateSession
// (anonymous or user name), Read, Write, CloseSession, CloseSecureChannel.
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "scales/opcua/ua_channel.h"
#include "scales/opcua/ua_services.h"

namespace scales::opcua {

inline constexpr std::string_view kProductUri = "urn:qelvo-scale-reader";
inline constexpr std::string_view kApplicationName = "qelvo-scale-reader";

struct SessionConfig {
  std::string endpointUrl;
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::string policyUri = std::string(kPolicyNone);
  // The endpoint chosen by discovery: server certificate and user-token policies. Without
  // discovery the policies come from the endpoints CreateSession reports.
  EndpointDescription endpoint;
  // What discovery returned; when set, the endpoints CreateSession reports must be the same
  // (policy, mode and certificate), or someone on the path altered the unsecured discovery.
  std::vector<EndpointDescription> discovered;
  enum class Auth { Anonymous, UserName } auth = Auth::Anonymous;
  std::string userName;
  std::string password;
  std::string certificate;  // DER
  PKey key;
  std::string applicationUri;
  double sessionTimeoutMs = 60000;
  ChannelOptions channel;
};

// Asks the server at url for its endpoints over an unsecured channel.
common::Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& url, const ChannelOptions& options);

class UaClient {
 public:
  explicit UaClient(SessionConfig config) : config_(std::move(config)) {}
  ~UaClient() { Close(); }
  UaClient(const UaClient&) = delete;
  UaClient& operator=(const UaClient&) = delete;

  // Opens the secure channel and creates and activates the session.
  common::Status Connect();
  common::Result<ReadResponse> Read(const NodeId& node, uint32_t attributeId, double maxAge,
                                    TimestampsToReturn timestamps);
  common::Result<WriteResponse> Write(const NodeId& node, uint32_t attributeId, const DataValue& value);
  // Closes the session and the channel; safe to call more than once.
  void Close();

  const SessionConfig& Config() const { return config_; }

 private:
  RequestHeader header();
  common::Result<ExtensionObject> identityToken(const CreateSessionResponse& cs, const UserTokenPolicy& policy);

  SessionConfig config_;
  std::unique_ptr<SecureChannel> channel_;
  NodeId authToken_;
  bool session_ = false;
};

}  // namespace scales::opcua
