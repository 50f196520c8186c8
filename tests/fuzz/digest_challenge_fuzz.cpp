// The Digest challenge parser and the Authorization built from what it accepts, on arbitrary
// WWW-Authenticate values: a challenge or "invalid digest challenge", never a crash; an
// Authorization value never carries a control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cameras/digest_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string header(reinterpret_cast<const char*>(data), size);
  (void)cameras::splitDigestHeader(header);
  auto challenge = cameras::parseDigestChallenge(header);
  if (!challenge) return 0;
  if (challenge->at("realm").empty() || challenge->at("nonce").empty()) std::abort();
  (void)cameras::pickDigestQop(challenge->count("qop") ? challenge->at("qop") : "");
  auto auth = cameras::digestAuthorization(*challenge, "GET", "/axis-cgi/jpg/image.cgi?x=1", "user", "pass");
  if (auth) {
    for (unsigned char c : *auth) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  return 0;
}
