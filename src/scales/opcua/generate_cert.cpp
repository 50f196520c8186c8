// Self-signed application certificate for the OPC UA client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "logging/log.h"
#include "scales/opcua/opcua_client.h"

namespace scales::opcua {

namespace {

// Splits at commas without trimming. The loop runs while start equals the size, so a text ending
// in a comma yields a last empty entry.
std::vector<std::string> splitHosts(std::string_view host) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= host.size()) {
    size_t comma = host.find(',', start);
    if (comma == std::string_view::npos) comma = host.size();
    out.emplace_back(host.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// IPv4 or IPv6 address bytes, or empty.
std::string ipBytes(const std::string& s) {
  // The length of the result tells the family, 4 bytes or 16. The bytes may include zeros, so they
  // have to be handled by size and not as a C string.
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

// A URI has a scheme: a letter, then letters, digits, + - ., then a colon and more.
bool readsAsUri(const std::string& s) {
  // "urn:gateway:client" passes with the scheme "urn"; a plain host name has no colon, and "urn:"
  // has nothing after it, so both fail.
  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; i++) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Appends one subjectAltName entry. For GEN_IPADD the value is the raw bytes from ipBytes; for the
// other types it is the text itself.
bool addName(GENERAL_NAMES* names, int type, const std::string& value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (!gn) return false;
  if (type == GEN_IPADD) {
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    if (!os || !ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()))) {
      ASN1_OCTET_STRING_free(os);
      GENERAL_NAME_free(gn);
      return false;
    }
    // set0 hands the string over to gn, so from here on it must not be freed separately.
    GENERAL_NAME_set0_value(gn, GEN_IPADD, os);
  } else {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || !ASN1_STRING_set(s, value.data(), static_cast<int>(value.size()))) {
      ASN1_IA5STRING_free(s);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, s);
  }
  return sk_GENERAL_NAME_push(names, gn) > 0;
}

// Builds an extension from OpenSSL's configuration syntax, where a leading "critical," marks it as
// critical. The certificate is given as both issuer and subject because it is self-signed.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so ext is freed whether or not adding it worked.
  X509_EXTENSION_free(ext);
  return ok;
}

// Emptying the error queue keeps an old entry from being reported as the cause of a later failure.
std::string sslError() {
  std::string e = OpenSSLError();
  ERR_clear_error();
  return e;
}

// Signs the certificate; an error text on failure.
std::string buildCertificate(X509* cert, EVP_PKEY* key, const BIGNUM* serial, const std::vector<std::string>& hosts) {
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  if (X509_set_version(cert, 2) != 1) return sslError();
  // Writes into the serial number object the certificate already owns, so sn is not freed here.
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  if (!sn) return sslError();
  X509_NAME* name = X509_get_subject_name(cert);
  // The subject holds only the organisation, and the same name is then set as issuer, which makes
  // the certificate self-issued.
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCertOrganization.data()),
                                 static_cast<int>(kCertOrganization.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert, name) != 1) {
    return sslError();
  }
  // Valid from now for 365 days, that is 31,536,000 seconds.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert), 365L * 24 * 60 * 60) || X509_set_pubkey(cert, key) != 1) {
    return sslError();
  }
  if (!addExtension(cert, NID_key_usage,
                    "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") ||
      !addExtension(cert, NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExtension(cert, NID_basic_constraints, "critical,CA:FALSE")) {
    return sslError();
  }
  // DNS names, then IP addresses, then URIs.
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  if (!names) return sslError();
  // Everything that is not an IP address becomes a DNS name, URIs included: "urn:gateway:client"
  // is entered here and again as a URI in the last loop.
  for (const auto& h : hosts) {
    if (ipBytes(h).empty() && !addName(names.get(), GEN_DNS, h)) return sslError();
  }
  for (const auto& h : hosts) {
    std::string ip = ipBytes(h);
    if (!ip.empty() && !addName(names.get(), GEN_IPADD, ip)) return sslError();
  }
  for (const auto& h : hosts) {
    if (readsAsUri(h) && !addName(names.get(), GEN_URI, h)) return sslError();
  }
  // The extension is left out when there are no names. The add1 call encodes the list into the
  // certificate, so names keeps ownership and frees it on return.
  if (sk_GENERAL_NAME_num(names.get()) > 0 &&
      X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return sslError();
  }
  // Signing has to come last, because the signature covers all fields and extensions set above.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return sslError();
  return {};
}

// Gives the PEM text of the key or the certificate, or an empty string on failure, which the
// caller must check. The key is written in the traditional format and without encryption, so
// whoever stores it has to restrict access.
std::string pem(bool isKey, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  int ok = isKey ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                 : PEM_write_bio_X509(bio.get(), cert);
  if (ok != 1) return {};
  char* data = nullptr;
  // The memory belongs to the BIO and goes away with it, hence the copy into a string.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// write may take only part of the data, so the loop goes on from the offset reached. A call
// interrupted by a signal is repeated; on false, part of the data may already be in the file.
bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The key and the signed certificate; an error text on failure.
struct Made {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};
// Shared by GenerateKeyPair and generate_cert. The key comes first because the certificate carries
// its public half and is signed with it. On an error text, out may be partly filled and should not
// be used.
std::string makePair(std::string_view host, int rsaBits, Made& out) {
  out.key.reset(EVP_RSA_gen(static_cast<unsigned>(rsaBits)));
  if (!out.key) return "failed to generate private key: " + sslError();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // 128 random bits make it practically impossible for two generated certificates to share a
  // serial number, though all have the same issuer name.
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return "failed to generate serial number: " + sslError();
  }
  out.cert.reset(X509_new());
  std::string err = out.cert ? buildCertificate(out.cert.get(), out.key.get(), serial.get(), splitHosts(host)) : sslError();
  if (!err.empty()) return "Failed to create certificate: " + err;
  return {};
}

}  // namespace

// Makes the pair in memory only, without touching the disk, and returns failures to the caller.
// Zero for rsaBits means 2048.
common::Result<KeyPair> GenerateKeyPair(std::string_view host, int rsaBits) {
  if (host.empty()) return common::Fail("Missing required host parameter");
  Made m;
  if (auto err = makePair(host, rsaBits == 0 ? 2048 : rsaBits, m); !err.empty()) return common::Fail(err);
  // The first i2d_X509 call only measures. The second writes and moves its pointer past the end,
  // which is why p is separate from der.
  int len = i2d_X509(m.cert.get(), nullptr);
  if (len <= 0) return common::Fail("Failed to create certificate: " + sslError());
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(m.cert.get(), &p);
  // release gives up the key without freeing it, so that the returned pair becomes its owner.
  return KeyPair{std::move(der), PKey(m.key.release(), PKeyFree())};
}

// Writes the pair as PEM files, replacing what is there. The code after each Fatal call relies on
// that call not returning. Empty names fall back to cert.pem and key.pem in the working directory.
void generate_cert(std::string_view host, int rsaBits, std::string certFile, std::string keyFile) {
  auto& log = logging::Log();
  if (host.empty()) log.Fatal("Missing required host parameter");
  if (rsaBits == 0) rsaBits = 2048;
  if (certFile.empty()) certFile = "cert.pem";
  if (keyFile.empty()) keyFile = "key.pem";

  Made made;
  if (auto err = makePair(host, rsaBits, made); !err.empty()) log.Fatal(err);
  auto& key = made.key;
  auto& cert = made.cert;

  // Both texts are made before either file is opened, since opening truncates: a failure up to
  // here leaves an existing pair intact.
  std::string certPem = pem(false, cert.get(), key.get());
  std::string keyPem = pem(true, cert.get(), key.get());
  if (certPem.empty() || keyPem.empty()) log.Fatalf("Failed to create certificate: {}", sslError());

  int fd = ::open(certFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) log.Fatalf("failed to open {} for writing: {}", certFile, std::strerror(errno));
  if (!writeAll(fd, certPem)) log.Fatalf("failed to write data to {}: {}", certFile, std::strerror(errno));
  // The result of close counts too, as some file systems report a failed write only then.
  if (::close(fd) != 0) log.Fatalf("error closing {}: {}", certFile, std::strerror(errno));
  log.Infof("wrote {}\n", certFile);

  fd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.Infof("failed to open {} for writing: {}", keyFile, std::strerror(errno));
    return;
  }
  // An existing file keeps its mode on open; the key must not stay readable for others.
  if (::fchmod(fd, 0600) != 0) log.Fatalf("failed to write data to {}: {}", keyFile, std::strerror(errno));
  if (!writeAll(fd, keyPem)) log.Fatalf("failed to write data to {}: {}", keyFile, std::strerror(errno));
  if (::close(fd) != 0) log.Fatalf("error closing {}: {}", keyFile, std::strerror(errno));
  log.Infof("wrote {}\n", keyFile);
}

}  // namespace scales::opcua
