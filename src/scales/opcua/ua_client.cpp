/*
 * Opens a secure channel, sets up a session on it and exchanges single requests and answers.
 * Connect opens the channel, sends CreateSession, checks the answer and sends ActivateSession;
 * Read and Write then use the same channel. These calls share channel_, authToken_ and session_,
 * which Connect fills and Close resets. GetEndpoints stands apart, with a short-lived channel of
 * its own.
 */
#include "scales/opcua/ua_client.h"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "scales/opcua/status_codes.h"

namespace scales::opcua {

namespace {

// Narrows the response variant to T. A failed request keeps its error with what in front, and a
// response holding another alternative, such as a ServiceFault, becomes an error too.
template <class T>
common::Result<T> expect(common::Result<Response> r, std::string_view what) {
  if (!r) return common::Fail(common::Error::Wrap(what, r.error()));
  if (auto* x = std::get_if<T>(&*r)) return std::move(*x);
  return common::Fail(common::Errorf("{}: unexpected answer", what));
}

// Returns the first match as a pointer into the given vector, which must outlive it, or null if
// there is none.
const UserTokenPolicy* findTokenPolicy(const std::vector<UserTokenPolicy>& policies, UserTokenType type) {
  for (const auto& p : policies) {
    if (p.tokenType == type) return &p;
  }
  return nullptr;
}

// The session's endpoints must be the discovered ones: the same policies and modes, and
// where the session names a certificate (servers may leave it out there), the same one.
bool sameEndpoints(const std::vector<EndpointDescription>& discovered, const std::vector<EndpointDescription>& session) {
  using Key = std::pair<std::string, MessageSecurityMode>;
  std::map<Key, std::string> certs;
  for (const auto& ep : discovered) certs[{ep.securityPolicyUri, ep.securityMode}] = ep.serverCertificate;
  std::set<Key> seen;
  for (const auto& ep : session) {
    Key k{ep.securityPolicyUri, ep.securityMode};
    auto it = certs.find(k);
    if (it == certs.end()) return false;
    if (!ep.serverCertificate.empty() && ep.serverCertificate != it->second) return false;
    seen.insert(k);
  }
  // Each key in seen is also in certs, so equal sizes mean equal sets. With None and Sign
  // discovered and a session listing None twice, seen holds 1 key against 2 and the check fails.
  return seen.size() == certs.size();
}

}  // namespace

common::Result<std::vector<EndpointDescription>> GetEndpoints(const std::string& url, const ChannelOptions& options) {
  auto ch = SecureChannel::Open(url, ChannelSecurity{}, options);
  if (!ch) return common::Fail(common::Error::Wrap("get endpoints", ch.error()));
  RequestHeader h;
  h.timestamp = ToDateTime(std::chrono::system_clock::now());
  h.requestHandle = (*ch)->NextRequestHandle();
  h.timeoutHint = static_cast<uint32_t>(options.requestTimeout.count());
  auto resp = expect<GetEndpointsResponse>((*ch)->Request(EncodeGetEndpointsRequest(h, url)), "get endpoints");
  (*ch)->Close();
  // The channel is closed before the result is looked at, so a failed request closes it as well.
  if (!resp) return common::Fail(resp.error());
  return std::move(resp->endpoints);
}

// Needs an open channel_, since the request handle comes from it. Until CreateSession has
// answered, authToken_ is a default NodeId.
RequestHeader UaClient::header() {
  RequestHeader h;
  h.authenticationToken = authToken_;
  h.timestamp = ToDateTime(std::chrono::system_clock::now());
  h.requestHandle = channel_->NextRequestHandle();
  h.timeoutHint = static_cast<uint32_t>(config_.channel.requestTimeout.count());
  return h;
}

// Builds the user token for ActivateSession. For a user name, the token's security policy decides
// whether the password goes in as it is or RSA-encrypted together with the server's nonce.
common::Result<ExtensionObject> UaClient::identityToken(const CreateSessionResponse& cs,
                                                         const UserTokenPolicy& policy) {
  if (config_.auth == SessionConfig::Auth::Anonymous) return AnonymousIdentityToken(policy.policyId);
  // A token policy that names no security policy takes over the channel's.
  std::string tokenPolicy = policy.securityPolicyUri.empty() ? config_.policyUri : policy.securityPolicyUri;
  if (tokenPolicy == kPolicyNone) {
    // A password in clear text is acceptable only inside an encrypted channel.
    if (config_.mode != MessageSecurityMode::SignAndEncrypt) {
      return common::Fail("refusing to send the password unencrypted over an unencrypted channel");
    }
    return UserNameIdentityToken(policy.policyId, config_.userName, config_.password, "");
  }
  if (tokenPolicy != kPolicyBasic256Sha256 && tokenPolicy != kPolicyBasic256 &&
      tokenPolicy != kPolicyAes128Sha256RsaOaep) {
    return common::Fail(common::Errorf("user token security policy {} is not supported", tokenPolicy));
  }
  std::string cert = cs.serverCertificate.empty() ? config_.endpoint.serverCertificate : cs.serverCertificate;
  if (cert.empty()) return common::Fail("no server certificate to encrypt the password with");
  if (cs.serverNonce.size() < kNonceLength) return common::Fail("server nonce missing or too short");
  auto key = PublicKeyOfCertificate(cert);
  if (!key) return common::Fail(key.error());
  // Length (of password and nonce), password, server nonce; then RSA-OAEP.
  Encoder plain;
  // The length leaves out its own four bytes: a 6-byte password and a 32-byte nonce give 38, so 42
  // bytes are encrypted. A 2048-bit key takes 256 - 42 = 214 bytes per block, so one block is
  // enough.
  plain.U32(static_cast<uint32_t>(config_.password.size() + cs.serverNonce.size()));
  plain.Raw(config_.password);
  plain.Raw(cs.serverNonce);
  auto enc = RsaOaepEncrypt(key->get(), plain.Buf());
  if (!enc) return common::Fail(enc.error());
  return UserNameIdentityToken(policy.policyId, config_.userName, *enc, kAlgRsaOaep);
}

// Starts with Close, so a second call replaces the old session. The checks on the CreateSession
// answer come before ActivateSession, so no password goes to a server that failed them.
common::Status UaClient::Connect() {
  Close();
  bool secured = config_.mode != MessageSecurityMode::None;
  ChannelSecurity sec;
  sec.mode = config_.mode;
  sec.policyUri = config_.policyUri;
  if (secured) {
    if (config_.endpoint.serverCertificate.empty()) return common::Fail("endpoint has no server certificate");
    sec.serverCertificate = config_.endpoint.serverCertificate;
    sec.clientCertificate = config_.certificate;
    sec.clientKey = config_.key;
  }
  auto ch = SecureChannel::Open(config_.endpointUrl, std::move(sec), config_.channel);
  if (!ch) return common::Fail(ch.error());
  channel_ = std::move(*ch);

  auto nonce = RandomBytes(kNonceLength);
  if (!nonce) return common::Fail(nonce.error());
  ApplicationDescription app;
  app.applicationUri = config_.applicationUri;
  app.productUri = std::string(kProductUri);
  app.applicationName.text = std::string(kApplicationName);
  app.applicationType = 1;  // client
  auto cs = expect<CreateSessionResponse>(
      channel_->Request(EncodeCreateSessionRequest(header(), app, config_.endpointUrl,
                                                   fmt::format("{} session", kApplicationName), *nonce,
                                                   secured ? config_.certificate : std::string(),
                                                   config_.sessionTimeoutMs, config_.channel.maxMessageSize)),
      "create session");
  if (!cs) {
    Close();
    return common::Fail(cs.error());
  }
  // From here on Close also sends CloseSession, which needs this token, so both members are set
  // before the checks that may call Close.
  authToken_ = cs->authenticationToken;
  session_ = true;

  if (!config_.discovered.empty() && !sameEndpoints(config_.discovered, cs->serverEndpoints)) {
    Close();
    return common::Fail(
        StatusError(kBadSecurityChecksFailed, "create session: endpoints differ from those discovered"));
  }

  SignatureData clientSignature;
  if (secured) {
    // The server proves it holds the key of the certificate we encrypted to ...
    if (!std::string_view(cs->serverCertificate).starts_with(config_.endpoint.serverCertificate)) {
      Close();
      return common::Fail(StatusError(kBadSecurityChecksFailed, "create session: server certificate differs"));
    }
    // The key comes from the configured certificate, not from the answer. The signature must cover
    // our certificate followed by the nonce made above, so one from an earlier session does not
    // fit.
    auto serverKey = PublicKeyOfCertificate(config_.endpoint.serverCertificate);
    if (!serverKey || cs->serverSignature.algorithm != kAlgRsaSha256 ||
        !RsaSha256Verify(serverKey->get(), config_.certificate + *nonce, cs->serverSignature.signature)) {
      Close();
      return common::Fail(StatusError(kBadSecurityChecksFailed, "create session: invalid server signature"));
    }
    // ... and we prove the same for ours.
    auto sig = RsaSha256Sign(config_.key.get(), config_.endpoint.serverCertificate + cs->serverNonce);
    if (!sig) {
      Close();
      return common::Fail(sig.error());
    }
    clientSignature = SignatureData{std::string(kAlgRsaSha256), *sig};
  }

  UserTokenType wanted =
      config_.auth == SessionConfig::Auth::Anonymous ? UserTokenType::Anonymous : UserTokenType::UserName;
  const UserTokenPolicy* policy = findTokenPolicy(config_.endpoint.userIdentityTokens, wanted);
  // If the configured endpoint lists no fitting policy, the session's endpoints with the same mode
  // and security policy are searched. The pointer leads into config_ or *cs, and both outlive its
  // use below.
  if (!policy) {
    for (const auto& ep : cs->serverEndpoints) {
      if (ep.securityMode == config_.mode && ep.securityPolicyUri == config_.policyUri) {
        policy = findTokenPolicy(ep.userIdentityTokens, wanted);
        if (policy) break;
      }
    }
  }
  if (!policy) {
    Close();
    return common::Fail(wanted == UserTokenType::Anonymous ? "the endpoint offers no anonymous login"
                                                           : "the endpoint offers no user name login");
  }
  auto token = identityToken(*cs, *policy);
  if (!token) {
    Close();
    return common::Fail(common::Error::Wrap("activate session", token.error()));
  }
  // The last argument, the token signature, stays empty: the anonymous and user name tokens built
  // here carry none.
  auto as = expect<ActivateSessionResponse>(
      channel_->Request(EncodeActivateSessionRequest(header(), clientSignature, *token, SignatureData{})),
      "activate session");
  if (!as) {
    Close();
    return common::Fail(as.error());
  }
  return {};
}

// Success means that a ReadResponse arrived; the statuses of its results are not looked at here.
common::Result<ReadResponse> UaClient::Read(const NodeId& node, uint32_t attributeId, double maxAge,
                                            TimestampsToReturn timestamps) {
  if (!channel_) return common::Fail("not connected");
  return expect<ReadResponse>(channel_->Request(EncodeReadRequest(header(), node, attributeId, maxAge, timestamps)),
                              "read");
}

common::Result<WriteResponse> UaClient::Write(const NodeId& node, uint32_t attributeId, const DataValue& value) {
  if (!channel_) return common::Fail("not connected");
  return expect<WriteResponse>(channel_->Request(EncodeWriteRequest(header(), node, attributeId, value)), "write");
}

// Ends the session before the channel, since CloseSession travels over it. The result of that
// request is ignored, so a server that no longer answers does not keep the channel from being
// closed.
void UaClient::Close() {
  if (!channel_) return;
  if (session_) {
    (void)channel_->Request(EncodeCloseSessionRequest(header(), true));
    session_ = false;
  }
  channel_->Close();
  channel_.reset();
  // The next CreateSession must not carry the token of the ended session.
  authToken_ = NodeId{};
}

}  // namespace scales::opcua
