#pragma once
// The cryptography of security policy Basic256Sha256 on OpenSSL: RSA-OAEP (SHA-1) and
// RSA-PKCS#1 v1.5 with SHA-256 for the asymmetric part, P_SHA256 key derivation,
// AES-256-CBC and HMAC-SHA256 for the symmetric part.
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/error.h"

namespace scales::opcua {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::shared_ptr<EVP_PKEY>;

inline constexpr std::string_view kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr std::string_view kPolicyBasic256Sha256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
inline constexpr std::string_view kPolicyBasic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
inline constexpr std::string_view kPolicyAes128Sha256RsaOaep =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr std::string_view kAlgRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
inline constexpr std::string_view kAlgRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// Sizes of Basic256Sha256.
inline constexpr size_t kSymKeyLength = 32;
inline constexpr size_t kSymBlockSize = 16;
inline constexpr size_t kSymSignatureSize = 32;
inline constexpr size_t kNonceLength = 32;
inline constexpr size_t kOaepSha1Overhead = 42;

// The text of the last OpenSSL error, for error messages.
std::string OpenSSLError();

common::Result<std::string> RandomBytes(size_t n);

// The public key of a DER certificate.
common::Result<PKey> PublicKeyOfCertificate(std::string_view der);
// Size of an RSA key's modulus in bytes; 0 for other keys.
size_t RsaKeyBytes(EVP_PKEY* key);
bool IsRsaKey(EVP_PKEY* key);

// RSA-OAEP with SHA-1, block by block (blocks of RsaKeyBytes - 42 bytes of plain text).
common::Result<std::string> RsaOaepEncrypt(EVP_PKEY* pub, std::string_view plain);
common::Result<std::string> RsaOaepDecrypt(EVP_PKEY* priv, std::string_view cipher);

common::Result<std::string> RsaSha256Sign(EVP_PKEY* priv, std::string_view data);
common::Status RsaSha256Verify(EVP_PKEY* pub, std::string_view data, std::string_view signature);

std::string Sha1(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
// P_SHA256(secret, seed) cut to length bytes.
std::string PSha256(std::string_view secret, std::string_view seed, size_t length);

// AES-256-CBC without padding: the input must be a multiple of 16 bytes.
common::Result<std::string> Aes256CbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);
common::Result<std::string> Aes256CbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher);

// Constant-time comparison of two byte strings.
bool SecureEqual(std::string_view a, std::string_view b);

}  // namespace scales::opcua
