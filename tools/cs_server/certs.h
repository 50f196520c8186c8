#pragma once
// Certificates made on the fly for TLS tests: a CA and certificates it issues.
#include <string>
#include <vector>

namespace cs {

struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;
};

// A self-signed CA certificate with an RSA key.
KeyPair MakeCA(const std::string& commonName);
// A certificate signed by the CA; ipSANs/dnsSANs become subject alternative names.
KeyPair IssueCert(const KeyPair& ca, const std::string& commonName, const std::vector<std::string>& ipSANs,
                  const std::vector<std::string>& dnsSANs, bool clientAuth);

}  // namespace cs
