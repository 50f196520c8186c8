/*
 * Opens OPC UA sessions to a controller and reads or writes single nodes through them.
 * NewOpcuaClient gathers everything in a SessionConfig and connects. With TLS on it first asks the
 * controller for its endpoints, picks one, checks its certificate against the trust list if there
 * is one, and adds the login and the client certificate. SampleNode runs the whole path once, from
 * connecting to closing, and describes the outcome as text. Failures come back as errors for the
 * caller to handle.
 */
#include "scales/opcua/opcua_client.h"

#include <mutex>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/files.h"
#include "common/hex.h"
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

// Trust-list files come from the operator's disk, but are read as outside input: bounded.
constexpr std::uintmax_t kMaxTrustFileBytes = 256 * 1024;
// The limit applies per directory, and reaching it is an error instead of a silent cut, so no
// listed certificate is ignored unnoticed.
constexpr size_t kMaxTrustFiles = 256;

common::Result<std::string> readCapped(const std::filesystem::path& p) {
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return common::Fail(common::Errorf("{}: {}", p.string(), ec.message()));
  if (size > kMaxTrustFileBytes)
    return common::Fail(common::Errorf("{}: larger than {} bytes", p.string(), kMaxTrustFileBytes));
  // The limit is passed to the read as well, since the file may have grown after its size was
  // taken.
  return common::ReadFile(p.string(), kMaxTrustFileBytes);
}

// DER of every certificate in the text: PEM blocks, or else one DER certificate.
std::vector<std::string> certificatesIn(const std::string& text) {
  std::vector<std::string> out;
  // Encodes again as DER, so that PEM and DER files give the same bytes for the same certificate
  // and can be compared with what a controller presents.
  auto toDer = [&](X509* x) {
    int len = i2d_X509(x, nullptr);
    if (len <= 0) return;
    std::string der(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x, &p);
    out.push_back(std::move(der));
  };
  if (text.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    // Blocks of other types, such as keys, are skipped by the reader. It returns null at the end
    // of the text or at a block it cannot read, and the certificates found until then are kept.
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      toDer(x);
      X509_free(x);
    }
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    // Only the first certificate is taken from a DER file; bytes after it are ignored.
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(text.size()))) {
      toDer(x);
      X509_free(x);
    }
  }
  // Reading up to the end always leaves an error in OpenSSL's queue, which would otherwise show up
  // in an unrelated later message.
  ERR_clear_error();
  return out;
}

}  // namespace

// Takes a directory of certificate files or a single file. One file that is too large or cannot be
// read fails the whole list, while a file without a certificate merely adds nothing.
common::Result<std::vector<std::string>> LoadTrustList(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  if (fs::is_directory(path, ec)) {
    for (const auto& e : fs::directory_iterator(path, ec)) {
      if (!e.is_regular_file(ec)) continue;  // no subfolders, nothing outside this directory
      // Tested before adding, so 256 files are accepted and the 257th is refused.
      if (files.size() == kMaxTrustFiles)
        return common::Fail(common::Errorf("{}: more than {} files", path, kMaxTrustFiles));
      files.push_back(e.path());
    }
    if (ec) return common::Fail(common::Errorf("{}: {}", path, ec.message()));
  } else {
    // A path that does not exist also comes here, and readCapped then reports it.
    files.emplace_back(path);
  }
  std::vector<std::string> certs;
  for (const auto& f : files) {
    auto text = readCapped(f);
    if (!text) return common::Fail(text.error());
    for (auto& c : certificatesIn(*text)) certs.push_back(std::move(c));
  }
  // A successful result therefore holds at least one certificate.
  if (certs.empty()) return common::Fail(common::Errorf("{}: no certificate found", path));
  return certs;
}

// Reads the first certificate of certFile and the private key of keyFile, and returns the
// certificate as DER, the same form GenerateKeyPair gives. The key may be of any type;
// NewOpcuaClient checks for RSA itself.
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
  // Compares the public halves, which catches files that come from two different generations.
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

// Returns a client that is already connected, or an error. The caller ends the session with Close.
// With TLS off, only the address, the channel options and the application URI are filled in before
// connecting.
common::Result<OpcuaClient> NewOpcuaClient(const configs::OPCUAService& config, const ChannelOptions& options,
                                           const configs::OpcuaCertOptions& certOpts) {
  auto& log = logging::Log();
  SessionConfig sc;
  sc.endpointUrl = fmt::format("opc.tcp://{}:{}", config.IpAddress, config.Port);
  sc.channel = options;
  sc.applicationUri = certOpts.appUri;

  if (config.TLSEnabled) {
    // A controller that cannot be discovered or offers no suitable endpoint fails this
    // request only; the gateway keeps serving the others.
    auto endpoints = GetEndpoints(sc.endpointUrl, options);
    if (!endpoints) {
      log.Error(endpoints.error().Text());
      return common::Fail(endpoints.error());
    }
    // Points into endpoints, which therefore has to stay alive and unchanged until the chosen
    // entry has been copied.
    const EndpointDescription* best = nullptr;
    for (const auto& ep : *endpoints) {
      // The strict comparison keeps the first of equal entries: with security levels 1, 3 and 3,
      // the second endpoint is chosen.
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
    // Discovery is unsecured: with a trust list, only a listed controller certificate
    // receives our encrypted credentials.
    if (!certOpts.trustList.empty()) {
      auto trusted = LoadTrustList(certOpts.trustList);
      if (!trusted) {
        log.Errorf("OPC UA trust list unusable: {}", trusted.error().Text());
        return common::Fail(common::Error::Wrap("OPC UA trust list", trusted.error()));
      }
      const std::string_view presented = best->serverCertificate;
      bool ok = false;
      // A controller may send a chain with its own certificate first, so a listed certificate has
      // to match the beginning of the bytes. Listing only the issuer is not enough. Entries of the
      // trust list are never empty, as an empty one would match everything.
      for (const auto& t : *trusted) ok = ok || (!presented.empty() && presented.starts_with(t));
      if (!ok) {
        // The hash covers all presented bytes, so with a chain it is not the fingerprint of the
        // first certificate alone.
        auto e = common::Errorf("controller certificate of {} is not trusted (SHA-256 {})", sc.endpointUrl,
                                common::Sha256Hex(presented));
        log.Error(e.Text());
        return common::Fail(e);
      }
    }
    // Copied and not moved, because best still points into endpoints and is read a few lines
    // below.
    sc.discovered = *endpoints;
    sc.mode = MessageSecurityMode::SignAndEncrypt;
    sc.policyUri = std::string(kPolicyBasic256Sha256);
    sc.endpoint = *best;
    sc.auth = SessionConfig::Auth::UserName;
    // The login is filled in only after the endpoint has passed the checks above.
    sc.userName = config.Username;
    sc.password = config.Password;

    // Held until the end of the TLS block, so the slower Connect below does not make other
    // requests wait.
    std::lock_guard lk(certMutex());
    // Three cases: neither generation nor a complete pair of paths means no client certificate;
    // generation with keepGeneratedInMemory leaves the disk alone; otherwise the pair is read from
    // files, which are written first if genCert is set.
    if (!certOpts.genCert && (certOpts.cert.empty() || certOpts.key.empty())) {
      // no client certificate
    } else if (certOpts.genCert && certOpts.keepGeneratedInMemory) {
      // The application URI is passed as the host, so it ends up as a URI in the subjectAltName
      // and agrees with sc.applicationUri.
      auto pair = GenerateKeyPair(certOpts.appUri, 2048);
      if (!pair) return common::Fail(common::Error::Wrap("client certificate", pair.error()));
      sc.certificate = std::move(pair->certificate);
      sc.key = std::move(pair->key);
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

// Connects even when no node is configured, so the error text still tells that the connection and
// its security mode worked.
common::Result<std::string> SampleNode(const configs::OPCUAService& config, const ChannelOptions& options,
                                       const configs::OpcuaCertOptions& cert, const std::string& node,
                                       std::string_view nodeName) {
  auto client = NewOpcuaClient(config, options, cert);
  if (!client) return common::Fail(common::Error("connect: " + client.error().Text()));
  const std::string security =
      config.TLSEnabled ? "Basic256Sha256 SignAndEncrypt, user login" : "security None, anonymous";
  if (node.empty()) {
    client->Close();
    return common::Fail(common::Errorf("{}; node {} is not configured", security, nodeName));
  }
  auto value = client->ReadValue(node);
  // Closed before the result is looked at, so the session ends on both outcomes.
  client->Close();
  if (!value) return common::Fail(common::Errorf("{}; read {}: {}", security, nodeName, value.error().Text()));
  return fmt::format("{}; {} = {}", security, nodeName, FormatVariant(*value));
}

// The node id is parsed first, so a malformed one fails without a request to the controller.
common::Result<Variant> OpcuaClient::ReadValue(std::string_view nodeId) const {
  auto id = ParseNodeId(nodeId);
  if (!id) return common::Fail(id.error());
  if (!Client) return common::Fail("OPC UA client not connected");
  auto resp = Client->Read(*id, kAttributeValue, 0, TimestampsToReturn::Both);
  if (!resp) return common::Fail(resp.error());
  if (resp->results.empty()) return common::Fail(common::Errorf("read {}: no results", nodeId));
  const DataValue& dv = resp->results.front();
  // A missing status means good in OPC UA. Any other code, uncertain ones included, is turned into
  // an error, so a returned value was reported as good.
  if (dv.hasStatus && dv.status.code != kGood) return common::Fail(StatusError(dv.status.code));
  return dv.value;
}

// A result without error only means that the controller answered. Its verdict on the write is the
// returned status code, which the caller has to check.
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

// Does nothing on a client that was never connected.
void OpcuaClient::Close() const {
  if (Client) Client->Close();
}

}  // namespace scales::opcua
