/*
 * Defines the OPC UA messages the client exchanges, as plain structs with functions that turn them
 * into bytes and back. Each Encode function builds a request body from a RequestHeader and its
 * call arguments, and DecodeResponse turns a received body into one alternative of the Response
 * variant. HeaderOf then gives the common header whatever the alternative, so the service result
 * can be checked before the specific fields are used. The messages depend on each other: values
 * from OpenSecureChannel and CreateSession answers are needed to build the later requests.
 */
#pragma once
// The service messages this client sends and the answers it understands.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "scales/opcua/ua_binary.h"
#include "scales/opcua/ua_types.h"

namespace scales::opcua {

// Binary encoding ids (namespace 0) of the messages.
namespace ids {
// A server may send this in place of the expected answer to any request, so a caller must be ready
// for it after every call.
inline constexpr uint32_t ServiceFault = 397;
inline constexpr uint32_t GetEndpointsRequest = 428;
inline constexpr uint32_t GetEndpointsResponse = 431;
inline constexpr uint32_t OpenSecureChannelRequest = 446;
inline constexpr uint32_t OpenSecureChannelResponse = 449;
inline constexpr uint32_t CloseSecureChannelRequest = 452;
inline constexpr uint32_t CreateSessionRequest = 461;
inline constexpr uint32_t CreateSessionResponse = 464;
inline constexpr uint32_t ActivateSessionRequest = 467;
inline constexpr uint32_t ActivateSessionResponse = 470;
inline constexpr uint32_t CloseSessionRequest = 473;
inline constexpr uint32_t CloseSessionResponse = 476;
inline constexpr uint32_t ReadRequest = 631;
inline constexpr uint32_t ReadResponse = 634;
inline constexpr uint32_t WriteRequest = 673;
inline constexpr uint32_t WriteResponse = 676;
// The two identity token ids name structures carried inside an ExtensionObject of ActivateSession,
// not messages of their own.
inline constexpr uint32_t AnonymousIdentityToken = 321;
inline constexpr uint32_t UserNameIdentityToken = 324;
}  // namespace ids

// The underlying type is int32_t because OPC UA encodes enumerations as Int32; the numbers are
// wire values and must not be renumbered.
enum class MessageSecurityMode : int32_t { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };
enum class UserTokenType : int32_t { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };
enum class TimestampsToReturn : int32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };

// Attribute id of a node's Value, for the attributeId argument of the read and write encoders.
inline constexpr uint32_t kAttributeValue = 13;

std::string_view SecurityModeName(MessageSecurityMode m);

struct RequestHeader {
  // Takes the authenticationToken of CreateSessionResponse, not its sessionId; the default is the
  // null node id, which fits requests sent before a session exists.
  NodeId authenticationToken;
  DateTime timestamp;
  // The server returns this number in ResponseHeader, which lets an answer be matched to its
  // request.
  uint32_t requestHandle = 0;
  uint32_t timeoutHint = 0;  // ms
};

struct ResponseHeader {
  DateTime timestamp;
  uint32_t requestHandle = 0;
  // Outcome of the call as a whole. A good value here still leaves the per-item codes in results
  // to be checked.
  StatusCode serviceResult;
};

struct UserTokenPolicy {
  std::string policyId;
  UserTokenType tokenType = UserTokenType::Anonymous;
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
};

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  // The default suits the description this client sends about itself; a server's description must
  // overwrite it.
  int32_t applicationType = 1;  // client
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
};

struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  // Raw bytes held in a std::string, so zero bytes can occur and the length must come from size().
  std::string serverCertificate;  // DER
  // Starts as Invalid, so an endpoint whose mode was not set cannot pass for one that offers None.
  MessageSecurityMode securityMode = MessageSecurityMode::Invalid;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  uint8_t securityLevel = 0;
};

struct SignatureData {
  std::string algorithm;
  std::string signature;
};

struct ServiceFault {
  ResponseHeader header;
};
struct OpenSecureChannelResponse {
  ResponseHeader header;
  uint32_t serverProtocolVersion = 0;
  uint32_t channelId = 0;
  uint32_t tokenId = 0;
  DateTime createdAt;
  // Milliseconds the server granted, which may differ from the lifetimeMs requested; renewal has
  // to be timed by this value.
  uint32_t revisedLifetime = 0;
  std::string serverNonce;
};
struct GetEndpointsResponse {
  ResponseHeader header;
  std::vector<EndpointDescription> endpoints;
};
struct CreateSessionResponse {
  ResponseHeader header;
  NodeId sessionId;
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;
  std::string serverNonce;
  std::string serverCertificate;
  std::vector<EndpointDescription> serverEndpoints;
  SignatureData serverSignature;
  uint32_t maxRequestMessageSize = 0;
};
struct ActivateSessionResponse {
  ResponseHeader header;
  // Replaces the nonce from CreateSessionResponse for the next activation of the session.
  std::string serverNonce;
  std::vector<StatusCode> results;
};
struct ReadResponse {
  ResponseHeader header;
  // One entry per node read. EncodeReadRequest asks for a single node, but the vector itself
  // guarantees no size, so check it before indexing.
  std::vector<DataValue> results;
};
struct WriteResponse {
  ResponseHeader header;
  std::vector<StatusCode> results;
};
struct CloseSessionResponse {
  ResponseHeader header;
};

using Response = std::variant<ServiceFault, OpenSecureChannelResponse, GetEndpointsResponse, CreateSessionResponse,
                              ActivateSessionResponse, ReadResponse, WriteResponse, CloseSessionResponse>;

// Decodes one complete response body (type id first). An answer of an unknown type, a
// truncated or malformed one is an error.
common::Result<Response> DecodeResponse(std::string_view body, DecodeLimits limits = {});

// The response header of any decoded response.
const ResponseHeader& HeaderOf(const Response& r);

// Request bodies, type id first.
std::string EncodeOpenSecureChannelRequest(const RequestHeader& h, MessageSecurityMode mode,
                                           std::string_view clientNonce, uint32_t lifetimeMs);
// Response has no alternative for this request, so no decoded answer should be waited for.
std::string EncodeCloseSecureChannelRequest(const RequestHeader& h);
std::string EncodeGetEndpointsRequest(const RequestHeader& h, std::string_view endpointUrl);
std::string EncodeCreateSessionRequest(const RequestHeader& h, const ApplicationDescription& client,
                                       std::string_view endpointUrl, std::string_view sessionName,
                                       std::string_view clientNonce, std::string_view clientCertificate,
                                       double sessionTimeoutMs, uint32_t maxResponseMessageSize);
std::string EncodeActivateSessionRequest(const RequestHeader& h, const SignatureData& clientSignature,
                                         const ExtensionObject& identityToken, const SignatureData& tokenSignature);
std::string EncodeCloseSessionRequest(const RequestHeader& h, bool deleteSubscriptions);
// A maxAge of 0, in milliseconds, asks the server for a fresh value rather than a cached one.
std::string EncodeReadRequest(const RequestHeader& h, const NodeId& node, uint32_t attributeId, double maxAge,
                              TimestampsToReturn timestamps);
std::string EncodeWriteRequest(const RequestHeader& h, const NodeId& node, uint32_t attributeId,
                               const DataValue& value);

// The policyId comes from a UserTokenPolicy of the chosen endpoint, and the result is the
// identityToken for EncodeActivateSessionRequest.
ExtensionObject AnonymousIdentityToken(std::string_view policyId);
ExtensionObject UserNameIdentityToken(std::string_view policyId, std::string_view userName,
                                      std::string_view password, std::string_view encryptionAlgorithm);

}  // namespace scales::opcua
