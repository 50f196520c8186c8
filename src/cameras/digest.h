#pragma once
// HTTP Digest access authentication (MD5, MD5-sess; qop "auth" or none) for cameras.
// Challenge-driven and stateless: every exchange starts without credentials and answers the
// 401's challenge; no nonce is kept for later exchanges.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http_client.h"

namespace cameras {

// Parameter name (as sent, case-sensitive) -> value, quotes removed.
using DigestChallenge = std::map<std::string, std::string>;

// Body caps of camera answers: whole JPEG snapshots, plate event lists (a busy lane lists
// thousands of readings) and the other XML/JSON answers.
inline constexpr std::size_t kSnapshotMaxBytes = std::size_t{32} << 20;
inline constexpr std::size_t kPlateListMaxBytes = std::size_t{8} << 20;
inline constexpr std::size_t kAnswerMaxBytes = std::size_t{1} << 20;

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

// One authenticated request with a JSON body (Content-Type application/json, no Accept).
common::Result<common::http::Response> doDigestRequestWithBody(
    const common::ContextPtr& ctx, const common::http::Client& client, const std::string& method,
    const std::string& url, const std::string& body, const std::string& username, const std::string& password,
    const DigestChallenge& challenge, std::size_t maxBytes = kAnswerMaxBytes);

// Answers one challenge with an authenticated request.
using DigestAnswer = std::function<common::Result<common::http::Response>(const DigestChallenge&)>;

// The exchange every camera request with Digest makes: the plain request, then on a 401 the
// answer to its challenge, then at most one more answer after a stale nonce. The last answer
// is returned whatever its status; a final 401 logs "digest auth failed, challenge: %s".
common::Result<common::http::Response> digestExchange(const common::ContextPtr& ctx,
                                                      const common::http::Client& client,
                                                      const common::http::Request& plain,
                                                      const DigestAnswer& answer);

// The GET exchange (digestExchange). A 2xx body is returned (up to maxBytes, 0 keeps the request's cap);
// any other final status is "unexpected status %d".
common::Result<std::string> fetchWithDigest(const common::ContextPtr& ctx, const common::http::Client& client,
                                            const common::http::Request& request, const std::string& username,
                                            const std::string& password, const std::string& accept,
                                            std::size_t maxBytes = 0);

}  // namespace cameras
