/*
 * Creates X.509 certificates and RSA keys in memory with OpenSSL and returns them as PEM text. A
 * CA is signed with its own key; a leaf is signed with the CA key, parsed back from the PEM pair
 * the caller passes in. Both paths make a key, fill in a bare certificate, add extensions and sign
 * last, because the signature covers everything set before it. A step that goes through check()
 * throws std::runtime_error when it fails.
 */
#include "cs_server/certs.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace cs {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate generation failed: ") + what);
}

PKey newKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  check(k != nullptr, "rsa key");
  return PKey(k, EVP_PKEY_free);
}

std::string keyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

std::string certPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, n);
  BIO_free(b);
  return out;
}

PKey readKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  // Freed before check(), which may throw and would otherwise leak the BIO.
  BIO_free(b);
  check(k != nullptr, "read key");
  return PKey(k, EVP_PKEY_free);
}

Cert readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  check(c != nullptr, "read certificate");
  return Cert(c, X509_free);
}

// Parses value as OpenSSL extension text. "hash" is computed from the public key in cert, so
// newCert must have set the key first.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const std::string& cn, long serial) {
  Cert c(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting one hour in the past tolerates a peer whose clock runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 30);
  X509_set_pubkey(c.get(), key);
  // This points into the certificate, so adding an entry changes the subject directly and name
  // must not be freed.
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

long nextSerial() {
  static long serial = 1000;
  return ++serial;
}

}  // namespace

KeyPair MakeCA(const std::string& commonName) {
  auto key = newKey();
  auto cert = newCert(key.get(), commonName, nextSerial());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {certPEM(cert.get()), keyPEM(key.get())};
}

KeyPair IssueCert(const KeyPair& ca, const std::string& commonName, const std::vector<std::string>& ipSANs,
                  const std::vector<std::string>& dnsSANs, bool clientAuth) {
  auto caKey = readKey(ca.KeyPEM);
  auto caCert = readCert(ca.CertPEM);
  auto key = newKey();
  auto cert = newCert(key.get(), commonName, nextSerial());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  addExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(cert.get(), caCert.get(), NID_ext_key_usage, clientAuth ? "clientAuth" : "serverAuth");
  std::string san;
  // The separator is added only once san has text: DNS names a and b give "DNS:a,DNS:b". With both
  // lists empty the extension is left out.
  for (const auto& ip : ipSANs) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& d : dnsSANs) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  if (!san.empty()) addExt(cert.get(), caCert.get(), NID_subject_alt_name, san);
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign");
  return {certPEM(cert.get()), keyPEM(key.get())};
}

}  // namespace cs
