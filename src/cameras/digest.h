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
