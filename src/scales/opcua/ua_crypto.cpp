/*
 * Wraps the OpenSSL calls for RSA, AES-256-CBC, hashing and key derivation behind functions that
 * take and return byte strings. The fallible ones report through common::Result or common::Status,
 * mostly with text drawn from OpenSSL's error queue by OpenSSLError. The RSA functions take their
 * block size from RsaKeyBytes, and PSha256 is built on HmacSha256. No state is kept here between
 * calls; OpenSSL objects are released by their owners on every return path.
 */
#include "scales/opcua/ua_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace scales::opcua {

namespace {

// One deleter for several OpenSSL types: unique_ptr calls the overload that fits its pointer.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(X509* c) const { X509_free(c); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Must run right after the failing call, because it takes the reason from OpenSSL's error queue
// and empties that queue.
common::Error sslError(std::string_view what) { return common::Errorf("{}: {}", what, OpenSSLError()); }

}  // namespace

std::string OpenSSLError() {
  // Takes the oldest entry of this thread's queue. The rest is cleared below, so that a later
  // failure does not report a stale reason.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

common::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return common::Fail(sslError("random bytes"));
  }
  return out;
}

// d2i_X509 reads one certificate and moves p past it, so bytes after the first certificate, such
// as the rest of a chain, are ignored.
common::Result<PKey> PublicKeyOfCertificate(std::string_view der) {
  const unsigned char* p = bytes(der);
  std::unique_ptr<X509, CtxFree> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return common::Fail(sslError("invalid server certificate"));
  EVP_PKEY* key = X509_get_pubkey(cert.get());
  if (!key) return common::Fail(sslError("server certificate without public key"));
  // X509_get_pubkey hands over a reference of its own, so the key outlives cert. Wrapping it
  // before the RSA check frees it on that error path too.
  PKey out(key, PKeyFree());
  if (!IsRsaKey(key)) return common::Fail("server certificate does not hold an RSA key");
  return out;
}

bool IsRsaKey(EVP_PKEY* key) { return key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA; }

// A 2048-bit key gives 256. Zero for a null or non-RSA key lets callers reject it with a plain
// size check.
size_t RsaKeyBytes(EVP_PKEY* key) {
  if (!IsRsaKey(key)) return 0;
  return static_cast<size_t>(EVP_PKEY_get_size(key));
}

// Each block of plain text becomes one block of key size. With a 256-byte key, 300 bytes are split
// into 214 and 86 and give 512 bytes. Empty input gives empty output.
common::Result<std::string> RsaOaepEncrypt(EVP_PKEY* pub, std::string_view plain) {
  size_t keyBytes = RsaKeyBytes(pub);
  // A key of exactly the overhead must fail as well: block would be 0 and the loop below would
  // never advance.
  if (keyBytes <= kOaepSha1Overhead) return common::Fail("RSA key too small");
  size_t block = keyBytes - kOaepSha1Overhead;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0) {
    return common::Fail(sslError("RSA-OAEP set-up"));
  }
  std::string out;
  for (size_t off = 0; off < plain.size(); off += block) {
    size_t n = std::min(block, plain.size() - off);
    // OpenSSL reads this as the room in chunk and overwrites it with the length written, so it is
    // set anew for each block.
    size_t outLen = keyBytes;
    std::string chunk(keyBytes, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(chunk.data()), &outLen, bytes(plain) + off, n) <=
        0) {
      return common::Fail(sslError("RSA-OAEP encryption"));
    }
    chunk.resize(outLen);
    out += chunk;
  }
  return out;
}

common::Result<std::string> RsaOaepDecrypt(EVP_PKEY* priv, std::string_view cipher) {
  size_t keyBytes = RsaKeyBytes(priv);
  // The zero test comes first, as it keeps the remainder from dividing by zero.
  if (keyBytes == 0 || cipher.size() % keyBytes != 0) return common::Fail("encrypted block size mismatch");
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(priv, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0) {
    return common::Fail(sslError("RSA-OAEP set-up"));
  }
  std::string out;
  std::string chunk(keyBytes, '\0');
  for (size_t off = 0; off < cipher.size(); off += keyBytes) {
    size_t outLen = keyBytes;
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(chunk.data()), &outLen, bytes(cipher) + off,
                         keyBytes) <= 0) {
      return common::Fail(sslError("RSA-OAEP decryption"));
    }
    // A decrypted block is shorter than the key, so just the outLen bytes written are taken from
    // the reused buffer.
    out.append(chunk.data(), outLen);
  }
  return out;
}

common::Result<std::string> RsaSha256Sign(EVP_PKEY* priv, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // Points into ctx, which owns it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, priv) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    return common::Fail(sslError("RSA-SHA256 set-up"));
  }
  size_t len = 0;
  // With a null buffer this call only reports the largest signature size; the second call signs
  // and sets len to the real size.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, bytes(data), data.size()) <= 0) {
    return common::Fail(sslError("RSA-SHA256 signature"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(data), data.size()) <= 0) {
    return common::Fail(sslError("RSA-SHA256 signature"));
  }
  sig.resize(len);
  return sig;
}

common::Status RsaSha256Verify(EVP_PKEY* pub, std::string_view data, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, pub) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) {
    return common::Fail(sslError("RSA-SHA256 set-up"));
  }
  // Only 1 means a match; 0 and negative values both fail. The queue is cleared because this
  // message does not use it, and a leftover entry would show up in a later error.
  if (EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size()) != 1) {
    ERR_clear_error();
    return common::Fail("signature verification failed");
  }
  return {};
}

// Returns the 20 raw digest bytes, not hex text.
std::string Sha1(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(bytes(data), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Each round chains a = HMAC(secret, a) and appends HMAC(secret, a + seed), which is 32 bytes. For
// a length of 80, three rounds give 96 bytes and the last 16 are cut off.
std::string PSha256(std::string_view secret, std::string_view seed, size_t length) {
  std::string out;
  std::string a(seed);  // A(0)
  while (out.size() < length) {
    a = HmacSha256(secret, a);  // A(i)
    out += HmacSha256(secret, a + std::string(seed));
  }
  out.resize(length);
  return out;
}

namespace {
// Serves both directions. Padding is switched off, so the input must already be whole blocks, and
// decrypted data still holds whatever padding the sender added.
common::Result<std::string> aes(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  if (key.size() != 32 || iv.size() != 16) return common::Fail("AES-256-CBC: bad key or IV length");
  if (in.size() % kSymBlockSize != 0) return common::Fail("AES-256-CBC: data is not a multiple of the block size");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return common::Fail(sslError("AES-256-CBC set-up"));
  }
  // EVP_CipherUpdate may ask for up to one block more room than its input; the surplus is cut off
  // once n1 and n2 are known.
  std::string out(in.size() + kSymBlockSize, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1, bytes(in),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1) {
    return common::Fail(sslError("AES-256-CBC"));
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}
}  // namespace

common::Result<std::string> Aes256CbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  return aes(true, key, iv, plain);
}

common::Result<std::string> Aes256CbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher) {
  return aes(false, key, iv, cipher);
}

bool SecureEqual(std::string_view a, std::string_view b) {
  // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides. Its
  // running time does not depend on where the contents differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace scales::opcua
