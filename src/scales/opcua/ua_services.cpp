/*
 * Translates between the request and response structs and the OPC UA binary encoding. The format
 * has no field tags, so the order of the reads and writes is the protocol: each field must be
 * handled in its place, even one whose value is dropped. Encode functions for requests begin with
 * the shared header, which carries the type id, and return the finished bytes. DecodeResponse
 * reads the type id, fills the matching struct and returns it in the Response variant.
 */
#include "scales/opcua/ua_services.h"

#include <fmt/format.h>

#include "scales/opcua/status_codes.h"

namespace scales::opcua {

std::string_view SecurityModeName(MessageSecurityMode m) {
  switch (m) {
    case MessageSecurityMode::None: return "None";
    case MessageSecurityMode::Sign: return "Sign";
    case MessageSecurityMode::SignAndEncrypt: return "SignAndEncrypt";
    // Modes read from the wire are cast from plain integers, so values outside the enumeration can
    // arrive here.
    default: return "Invalid";
  }
}

namespace {

// Opens each request. The type id comes first because the receiver picks the layout of everything
// after it by that id.
void header(Encoder& e, uint32_t typeId, const RequestHeader& h) {
  e.Node(NodeId::Numeric(0, typeId));
  e.Node(h.authenticationToken);
  e.Time(h.timestamp);
  e.U32(h.requestHandle);
  e.U32(0);        // return diagnostics
  e.NullString();  // audit entry id
  e.U32(h.timeoutHint);
  e.Extension(ExtensionObject{});  // additional header
}

// An array is its element count as a 32-bit integer, then the elements. An empty vector is written
// as 0, not as the -1 of a null array.
void stringArray(Encoder& e, const std::vector<std::string>& v) {
  e.I32(static_cast<int32_t>(v.size()));
  for (const auto& s : v) e.String(s);
}

// Empty parts are written as null, so a default SignatureData stands for "not signed" and still
// fills both of its fields.
void signature(Encoder& e, const SignatureData& s) {
  if (s.algorithm.empty()) {
    e.NullString();
  } else {
    e.String(s.algorithm);
  }
  if (s.signature.empty()) {
    e.NullBytes();
  } else {
    e.Bytes(s.signature);
  }
}

void application(Encoder& e, const ApplicationDescription& a) {
  e.String(a.applicationUri);
  e.String(a.productUri);
  e.Localized(a.applicationName);
  e.I32(a.applicationType);
  // The gateway server and discovery profile URIs, which the decoding counterpart reads at this
  // place. They go out as null even if the struct holds values.
  e.NullString();
  e.NullString();
  stringArray(e, a.discoveryUrls);
}

ResponseHeader responseHeader(Decoder& d) {
  ResponseHeader h;
  h.timestamp = d.Time();
  h.requestHandle = d.U32();
  h.serviceResult = d.Status();
  d.SkipDiagnosticInfo();
  size_t n = d.ArrayLength(4);
  // Read only to move past it. The test of d.Ok() ends the loop at the first failed read, however
  // large the announced count is.
  for (size_t i = 0; i < n && d.Ok(); i++) d.String();  // string table
  d.Extension();                                       // additional header
  return h;
}

std::vector<std::string> stringArray(Decoder& d) {
  std::vector<std::string> out;
  size_t n = d.ArrayLength(4);
  for (size_t i = 0; i < n && d.Ok(); i++) out.push_back(d.String());
  return out;
}

ApplicationDescription application(Decoder& d) {
  ApplicationDescription a;
  a.applicationUri = d.String();
  a.productUri = d.String();
  a.applicationName = d.Localized();
  a.applicationType = d.I32();
  a.gatewayServerUri = d.String();
  a.discoveryProfileUri = d.String();
  a.discoveryUrls = stringArray(d);
  return a;
}

// Used for both GetEndpoints and CreateSession answers, which carry the same list. Fields are read
// in wire order, so a new one can't simply be added at the end.
std::vector<EndpointDescription> endpoints(Decoder& d) {
  std::vector<EndpointDescription> out;
  size_t n = d.ArrayLength(16);
  for (size_t i = 0; i < n && d.Ok(); i++) {
    EndpointDescription ep;
    ep.endpointUrl = d.String();
    ep.server = application(d);
    ep.serverCertificate = d.Bytes().data;
    ep.securityMode = static_cast<MessageSecurityMode>(d.I32());
    ep.securityPolicyUri = d.String();
    // 20 is the smallest encoding of a token policy: four strings with a 4-byte length each and a
    // 4-byte token type.
    size_t m = d.ArrayLength(20);
    for (size_t j = 0; j < m && d.Ok(); j++) {
      UserTokenPolicy p;
      p.policyId = d.String();
      p.tokenType = static_cast<UserTokenType>(d.I32());
      p.issuedTokenType = d.String();
      p.issuerEndpointUrl = d.String();
      p.securityPolicyUri = d.String();
      ep.userIdentityTokens.push_back(std::move(p));
    }
    ep.transportProfileUri = d.String();
    ep.securityLevel = d.U8();
    out.push_back(std::move(ep));
  }
  return out;
}

std::vector<StatusCode> statusArray(Decoder& d) {
  std::vector<StatusCode> out;
  size_t n = d.ArrayLength(4);
  out.reserve(n);
  for (size_t i = 0; i < n && d.Ok(); i++) out.push_back(d.Status());
  return out;
}

// Diagnostics are dropped but still read, so a response cut off inside them is rejected by the
// final check in DecodeResponse.
void skipDiagnosticArray(Decoder& d) {
  size_t n = d.ArrayLength(1);
  for (size_t i = 0; i < n && d.Ok(); i++) d.SkipDiagnosticInfo();
}

}  // namespace

// Compiles only while every alternative of Response has a header member. The reference points into
// r and must not outlive it.
const ResponseHeader& HeaderOf(const Response& r) {
  return std::visit([](const auto& x) -> const ResponseHeader& { return x.header; }, r);
}

// Fails on an unknown type or on a body that does not decode. A ServiceFault is a successful
// result here, so the caller has to look at which alternative came back.
common::Result<Response> DecodeResponse(std::string_view body, DecodeLimits limits) {
  Decoder d(body, limits);
  NodeId type = d.Node();
  if (!d.Ok()) return common::Fail(d.Error());
  // The ids in the switch are numeric ids of namespace 0; the same number in another namespace
  // would be a different type.
  if (type.ns != 0 || type.kind != NodeId::Kind::Numeric) {
    return common::Fail(common::Errorf("unexpected response type {}", FormatNodeId(type)));
  }
  Response out;
  switch (type.numeric) {
    case ids::ServiceFault: {
      ServiceFault r;
      r.header = responseHeader(d);
      out = r;
      break;
    }
    case ids::OpenSecureChannelResponse: {
      OpenSecureChannelResponse r;
      r.header = responseHeader(d);
      r.serverProtocolVersion = d.U32();
      r.channelId = d.U32();
      r.tokenId = d.U32();
      r.createdAt = d.Time();
      r.revisedLifetime = d.U32();
      r.serverNonce = d.Bytes().data;
      out = std::move(r);
      break;
    }
    case ids::GetEndpointsResponse: {
      GetEndpointsResponse r;
      r.header = responseHeader(d);
      r.endpoints = endpoints(d);
      out = std::move(r);
      break;
    }
    case ids::CreateSessionResponse: {
      CreateSessionResponse r;
      r.header = responseHeader(d);
      r.sessionId = d.Node();
      r.authenticationToken = d.Node();
      r.revisedSessionTimeout = d.F64();
      r.serverNonce = d.Bytes().data;
      r.serverCertificate = d.Bytes().data;
      r.serverEndpoints = endpoints(d);
      // Each entry is two byte strings, data and signature, with at least a 4-byte length each,
      // hence 8. They must be consumed to reach the server signature behind them.
      size_t n = d.ArrayLength(8);  // software certificates
      for (size_t i = 0; i < n && d.Ok(); i++) {
        d.Bytes();
        d.Bytes();
      }
      r.serverSignature.algorithm = d.String();
      r.serverSignature.signature = d.Bytes().data;
      r.maxRequestMessageSize = d.U32();
      out = std::move(r);
      break;
    }
    case ids::ActivateSessionResponse: {
      ActivateSessionResponse r;
      r.header = responseHeader(d);
      r.serverNonce = d.Bytes().data;
      r.results = statusArray(d);
      skipDiagnosticArray(d);
      out = std::move(r);
      break;
    }
    case ids::ReadResponse: {
      ReadResponse r;
      r.header = responseHeader(d);
      size_t n = d.ArrayLength(1);
      for (size_t i = 0; i < n && d.Ok(); i++) r.results.push_back(d.Data());
      skipDiagnosticArray(d);
      out = std::move(r);
      break;
    }
    case ids::WriteResponse: {
      WriteResponse r;
      r.header = responseHeader(d);
      r.results = statusArray(d);
      skipDiagnosticArray(d);
      out = std::move(r);
      break;
    }
    case ids::CloseSessionResponse: {
      CloseSessionResponse r;
      r.header = responseHeader(d);
      out = r;
      break;
    }
    default:
      return common::Fail(common::Errorf("unexpected response type i={}", type.numeric));
  }
  // One check covers all reads of the cases above, so a partly filled response never leaves this
  // function.
  if (!d.Ok()) return common::Fail(d.Error());
  return out;
}

std::string EncodeOpenSecureChannelRequest(const RequestHeader& h, MessageSecurityMode mode,
                                           std::string_view clientNonce, uint32_t lifetimeMs) {
  Encoder e;
  header(e, ids::OpenSecureChannelRequest, h);
  e.U32(0);  // client protocol version
  // The request type: 0 asks for a new security token, where 1 would renew an existing one.
  e.I32(0);  // issue
  e.I32(static_cast<int32_t>(mode));
  // Without a nonce the field is written as null rather than as an empty byte string.
  if (clientNonce.empty()) {
    e.NullBytes();
  } else {
    e.Bytes(clientNonce);
  }
  e.U32(lifetimeMs);
  return std::move(e.Buf());
}

std::string EncodeCloseSecureChannelRequest(const RequestHeader& h) {
  Encoder e;
  header(e, ids::CloseSecureChannelRequest, h);
  return std::move(e.Buf());
}

std::string EncodeGetEndpointsRequest(const RequestHeader& h, std::string_view endpointUrl) {
  Encoder e;
  header(e, ids::GetEndpointsRequest, h);
  e.String(endpointUrl);
  // Empty lists set no filter: the server picks the language and returns endpoints for all
  // transport profiles.
  e.I32(0);  // locale ids
  e.I32(0);  // profile uris
  return std::move(e.Buf());
}

std::string EncodeCreateSessionRequest(const RequestHeader& h, const ApplicationDescription& client,
                                       std::string_view endpointUrl, std::string_view sessionName,
                                       std::string_view clientNonce, std::string_view clientCertificate,
                                       double sessionTimeoutMs, uint32_t maxResponseMessageSize) {
  Encoder e;
  header(e, ids::CreateSessionRequest, h);
  application(e, client);
  e.NullString();  // server uri
  e.String(endpointUrl);
  e.String(sessionName);
  e.Bytes(clientNonce);
  // An unsecured session has no certificate, which is sent as null. The nonce above is written as
  // bytes in any case.
  if (clientCertificate.empty()) {
    e.NullBytes();
  } else {
    e.Bytes(clientCertificate);
  }
  e.F64(sessionTimeoutMs);
  e.U32(maxResponseMessageSize);
  return std::move(e.Buf());
}

// The client signature answers the server's nonce from CreateSession; the token signature belongs
// to the user token and is separate from it.
std::string EncodeActivateSessionRequest(const RequestHeader& h, const SignatureData& clientSignature,
                                         const ExtensionObject& identityToken, const SignatureData& tokenSignature) {
  Encoder e;
  header(e, ids::ActivateSessionRequest, h);
  signature(e, clientSignature);
  e.I32(0);  // software certificates
  e.I32(0);  // locale ids
  e.Extension(identityToken);
  signature(e, tokenSignature);
  return std::move(e.Buf());
}

std::string EncodeCloseSessionRequest(const RequestHeader& h, bool deleteSubscriptions) {
  Encoder e;
  header(e, ids::CloseSessionRequest, h);
  e.Bool(deleteSubscriptions);
  return std::move(e.Buf());
}

std::string EncodeReadRequest(const RequestHeader& h, const NodeId& node, uint32_t attributeId, double maxAge,
                              TimestampsToReturn timestamps) {
  Encoder e;
  header(e, ids::ReadRequest, h);
  e.F64(maxAge);
  e.I32(static_cast<int32_t>(timestamps));
  // The service takes a list of nodes, and this is its length. The four fields up to the data
  // encoding form its single entry.
  e.I32(1);
  e.Node(node);
  e.U32(attributeId);
  // Null selects the whole value instead of a part of an array, and the empty name below leaves
  // the encoding to the server's default.
  e.NullString();                  // index range
  e.Qualified(QualifiedName{});    // data encoding
  return std::move(e.Buf());
}

std::string EncodeWriteRequest(const RequestHeader& h, const NodeId& node, uint32_t attributeId,
                               const DataValue& value) {
  Encoder e;
  header(e, ids::WriteRequest, h);
  // As in the read request, a list with one entry, so the answer should hold one status.
  e.I32(1);
  e.Node(node);
  e.U32(attributeId);
  e.NullString();  // index range
  e.Data(value);
  return std::move(e.Buf());
}

// The body is encoded by itself first, because an extension object carries it as an opaque byte
// string behind its type id. The 1 marks such a binary body.
ExtensionObject AnonymousIdentityToken(std::string_view policyId) {
  Encoder body;
  body.String(policyId);
  return ExtensionObject{NodeId::Numeric(0, ids::AnonymousIdentityToken), 1, std::move(body.Buf())};
}

// Takes the password as ready-made bytes, clear or encrypted. The algorithm tells the server
// which: empty is written as null and means the password is not encrypted.
ExtensionObject UserNameIdentityToken(std::string_view policyId, std::string_view userName,
                                      std::string_view password, std::string_view encryptionAlgorithm) {
  Encoder body;
  body.String(policyId);
  body.String(userName);
  body.Bytes(password);
  if (encryptionAlgorithm.empty()) {
    body.NullString();
  } else {
    body.String(encryptionAlgorithm);
  }
  return ExtensionObject{NodeId::Numeric(0, ids::UserNameIdentityToken), 1, std::move(body.Buf())};
}

}  // namespace scales::opcua
