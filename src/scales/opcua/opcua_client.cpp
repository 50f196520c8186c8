#include "scales/opcua/opcua_client.h"

#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "configs/cli_options.h"
#include "logging/log.h"

namespace scales::opcua {

namespace {

// Certificate generation writes fixed paths: generation and loading of the pair run
// under one lock for the whole process.
std::mutex& certMutex() {
  static std::mutex mu;
  return mu;
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

common::Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  std::unique_ptr<FILE, FileCloser> cf(std::fopen(certFile.c_str(), "rb"));
  if (!cf) return common::Fail(common::Errorf("open {}: {}", certFile, std::strerror(errno)));
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return common::Fail(common::Errorf("{}: no PEM certificate found", certFile));
  std::unique_ptr<FILE, FileCloser> kf(std::fopen(keyFile.c_str(), "rb"));
  if (!kf) return common::Fail(common::Errorf("open {}: {}", keyFile, std::strerror(errno)));
  EVP_PKEY* raw = PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr);
  if (!raw) {
    ERR_clear_error();
    return common::Fail(common::Errorf("{}: no PEM private key found", keyFile));
  }
  PKey key(raw, PKeyFree());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return common::Fail("private key does not match public key");
  }
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return common::Fail(common::Errorf("{}: {}", certFile, OpenSSLError()));
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  return KeyPair{std::move(der), std::move(key)};
}

common::Result<OpcuaClient> NewOpcuaClient(const configs::OPCUAService& config, const ChannelOptions& options) {
  auto& log = logging::Log();
  SessionConfig sc;
  sc.endpointUrl = fmt::format("opc.tcp://{}:{}", config.IpAddress, config.Port);
  sc.channel = options;
  const configs::OpcuaCertOptions certOpts = configs::GetOpcuaCertOptions();
  sc.applicationUri = certOpts.appUri;

  if (config.TLSEnabled) {
    // A controller that cannot be discovered or offers no suitable endpoint fails this
    // request only; the gateway keeps serving the others.
    auto endpoints = GetEndpoints(sc.endpointUrl, options);
    if (!endpoints) {
      log.Error(endpoints.error().Text());
      return common::Fail(endpoints.error());
    }
    const EndpointDescription* best = nullptr;
    for (const auto& ep : *endpoints) {
      if (ep.securityPolicyUri == kPolicyBasic256Sha256 && ep.securityMode == MessageSecurityMode::SignAndEncrypt &&
          (!best || ep.securityLevel > best->securityLevel)) {
        best = &ep;
      }
    }
    if (!best) {
      log.Error("Failed to find suitable endpoint");
      return common::Fail("Failed to find suitable endpoint");
    }
    log.Infof("* {} {}", best->securityPolicyUri, SecurityModeName(best->securityMode));
    sc.mode = MessageSecurityMode::SignAndEncrypt;
    sc.policyUri = std::string(kPolicyBasic256Sha256);
    sc.endpoint = *best;
    sc.auth = SessionConfig::Auth::UserName;
    sc.userName = config.Username;
    sc.password = config.Password;

    std::lock_guard lk(certMutex());
    if (!certOpts.genCert && (certOpts.cert.empty() || certOpts.key.empty())) {
      // no client certificate
    } else {
      if (certOpts.genCert) generate_cert(certOpts.appUri, 2048, certOpts.cert, certOpts.key);
      log.Infof("Loading cert/key from {}/{}", certOpts.cert, certOpts.key);
      auto pair = LoadKeyPair(certOpts.cert, certOpts.key);
      if (!pair) {
        log.Infof("Failed to load certificate: {}", pair.error().Text());
      } else if (!IsRsaKey(pair->key.get())) {
        log.Error("Invalid private key");
        return common::Fail("Invalid private key");
      } else {
        sc.certificate = std::move(pair->certificate);
        sc.key = std::move(pair->key);
      }
    }
  }

  auto client = std::make_shared<UaClient>(std::move(sc));
  if (auto st = client->Connect(); !st) {
    log.Warn(st.error().Text());
    return common::Fail(st.error());
  }
  log.Info("OPCUA connected");
  return OpcuaClient{std::move(client), common::Context::Background()};
}

common::Result<Variant> OpcuaClient::ReadValue(std::string_view nodeId) const {
  auto id = ParseNodeId(nodeId);
  if (!id) return common::Fail(id.error());
  if (!Client) return common::Fail("OPC UA client not connected");
  auto resp = Client->Read(*id, kAttributeValue, 0, TimestampsToReturn::Both);
  if (!resp) return common::Fail(resp.error());
  if (resp->results.empty()) return common::Fail(common::Errorf("read {}: no results", nodeId));
  const DataValue& dv = resp->results.front();
  if (dv.hasStatus && dv.status.code != kGood) return common::Fail(StatusError(dv.status.code));
  return dv.value;
}

common::Result<StatusCode> OpcuaClient::WriteValue(std::string_view nodeId, const Variant& value) const {
  auto id = ParseNodeId(nodeId);
  if (!id) return common::Fail(id.error());
  if (value.IsNull()) return common::Fail("cannot write an empty value");
  if (!Client) return common::Fail("OPC UA client not connected");
  DataValue dv;
  dv.hasValue = true;
  dv.value = value;
  auto resp = Client->Write(*id, kAttributeValue, dv);
  if (!resp) {
    logging::Log().Warnf("Write OPCUA Value failed: {}", resp.error().Text());
    return common::Fail(resp.error());
  }
  if (resp->results.empty()) return common::Fail(common::Errorf("write {}: no results", nodeId));
  return resp->results.front();
}

void OpcuaClient::Close() const {
  if (Client) Client->Close();
}

}  // namespace scales::opcua
