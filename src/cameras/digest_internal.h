#pragma once
// The parts of the Digest exchange (cameras/digest.h), for digest.cpp, its tests and the fuzzer.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cameras/digest.h"
#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"

namespace cameras {

// A challenge longer than this is refused as "invalid digest challenge".
inline constexpr std::size_t kMaxChallengeBytes = 16 * 1024;

// One WWW-Authenticate value; "invalid digest challenge" without a realm or a nonce.
common::Result<DigestChallenge> parseDigestChallenge(std::string_view header);
// Splits at commas outside double quotes; quotes stay in the parts.
std::vector<std::string> splitDigestHeader(std::string_view text);
// "auth" out of a list when offered, else the first option; a single value unchanged.
std::string pickDigestQop(std::string_view qop);
// algorithm is expected lower-cased; "md5-sess" selects the session form.
std::string computeDigestHA1(std::string_view algorithm, std::string_view username, std::string_view realm,
                             std::string_view password, std::string_view nonce, std::string_view cnonce);
// 2*n lower-case hex digits from the cryptographic random source.
std::string randomHex(std::size_t n);

// The request target libcurl sends for this URL: path ("/" when empty), then "?" and the
// query when the URL has a "?" (even an empty one); dot segments removed, fragment dropped.
common::Result<std::string> digestRequestURI(const std::string& url);

// The Authorization value for one request. Fails when a value that would go into the header
// (or the password) holds a control character.
common::Result<std::string> digestAuthorization(const DigestChallenge& challenge, std::string_view method,
                                                std::string_view uri, std::string_view username,
                                                std::string_view password);

// One authenticated request with the method and URL of `unauthenticated`, no body; only
// Authorization and (when accept is set) Accept are sent. The body cap of `unauthenticated`
// carries over.
common::Result<common::http::Response> doDigestRequest(const common::ContextPtr& ctx,
                                                       const common::http::Client& client,
                                                       const common::http::Request& unauthenticated,
                                                       const std::string& username, const std::string& password,
                                                       const DigestChallenge& challenge, const std::string& accept);

}  // namespace cameras
