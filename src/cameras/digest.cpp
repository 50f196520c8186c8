/*
 * Answers HTTP Digest challenges for camera requests. fetchWithDigest lets digestExchange send the
 * plain request; a 401 is parsed into a challenge map, from which doDigestRequest builds a second
 * request with an Authorization header. Callers with a JSON body use doDigestRequestWithBody as
 * the answer step instead. The header's hash covers the method and the request target, so both
 * must equal what libcurl really sends. Nothing is kept between exchanges.
 */
#include "cameras/digest_internal.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "cameras/curl_parts.h"
#include "common/ascii.h"
#include "common/hex.h"
#include "logging/log.h"

namespace cameras {

namespace http = common::http;

namespace {

using common::TrimSpace;
using detail::CurlFree;
using detail::UrlDeleter;

// Each Authorization value is built with a new client nonce and counts as the first use of the
// server's nonce. The same text goes into the hash and the header; if the two differed, the camera
// would refuse the answer.
constexpr std::string_view kNonceCount = "00000001";

bool hasControl(std::string_view s) {
  // Unsigned matters: where char is signed, bytes from 0x80 up would be negative, compare below
  // 0x20, and UTF-8 credentials would be refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A value that ends up in a request header must not be able to end it or start another.
common::Status headerSafe(std::string_view what, std::string_view value) {
  // The message names the field but not its value, which keeps a password out of errors and logs.
  if (hasControl(value)) return common::Fail(common::Errorf("digest {} contains a control character", what));
  return common::Ok();
}

// A missing parameter and an empty one look the same to callers.
std::string value(const DigestChallenge& c, const std::string& name) {
  auto it = c.find(name);
  return it == c.end() ? std::string() : it->second;
}

}  // namespace

// Toggles a flag at each double quote, so realm="a,b", nonce="n" gives two parts, not three. After
// an unclosed quote the rest stays one part. Empty parts between commas are kept, while an empty
// last one is dropped.
std::vector<std::string> splitDigestHeader(std::string_view text) {
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      cur.push_back(c);
    } else if (c == ',' && !quoted) {
      parts.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it must be cleared before the next part is
      // collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(std::move(cur));
  return parts;
}

common::Result<DigestChallenge> parseDigestChallenge(std::string_view header) {
  if (header.size() > kMaxChallengeBytes) return common::Fail("invalid digest challenge");
  std::string_view rest = TrimSpace(header);
  constexpr std::string_view prefix = "Digest ";
  // The scheme word is optional here: text without it is read directly as parameters.
  if (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  DigestChallenge out;
  for (const auto& raw : splitDigestHeader(rest)) {
    std::string_view part = TrimSpace(raw);
    if (part.empty()) continue;
    // Splits at the first equals sign only, so a nonce ending in "==" keeps its padding.
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimSpace(part.substr(0, eq));
    std::string_view val = TrimSpace(part.substr(eq + 1));
    while (!val.empty() && val.front() == '"') val.remove_prefix(1);
    while (!val.empty() && val.back() == '"') val.remove_suffix(1);
    // When a name occurs twice, the later value wins.
    out[std::string(name)] = std::string(val);
  }
  // Both values go into the hash, so without them no answer can be computed. An empty value counts
  // as missing.
  if (value(out, "nonce").empty() || value(out, "realm").empty()) return common::Fail("invalid digest challenge");
  return out;
}

// The list "auth-int, auth" yields "auth" although it comes second. An empty result tells
// digestAuthorization to use the form without qop.
std::string pickDigestQop(std::string_view qop) {
  qop = TrimSpace(qop);
  if (qop.empty()) return "";
  if (qop.find(',') == std::string_view::npos) return std::string(qop);
  std::string first;
  bool haveFirst = false;
  size_t start = 0;
  for (;;) {
    size_t comma = qop.find(',', start);
    std::string_view opt = TrimSpace(qop.substr(start, comma == std::string_view::npos ? qop.npos : comma - start));
    if (opt == "auth") return "auth";
    if (!haveFirst) {
      first = std::string(opt);
      haveFirst = true;
    }
    // Checked after the option is examined, so the last one, which has no comma behind it, is
    // still considered.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return first;
}

std::string randomHex(std::size_t n) {
  std::string bytes(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::to_string(ns.count());
  }
  return common::HexText(bytes);
}

std::string computeDigestHA1(std::string_view algorithm, std::string_view username, std::string_view realm,
                             std::string_view password, std::string_view nonce, std::string_view cnonce) {
  std::string ha1 = common::Md5Hex(fmt::format("{}:{}:{}", username, realm, password));
  // The session form hashes the first result again with both nonces, so cnonce has to be the very
  // value sent in the header.
  if (algorithm == "md5-sess") ha1 = common::Md5Hex(fmt::format("{}:{}:{}", ha1, nonce, cnonce));
  return ha1;
}

common::Result<std::string> digestRequestURI(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return common::Fail("parse url: out of memory");
  // The flags libcurl itself parses a request URL with, so the target matches what it sends.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    // The URL is redacted because it may carry user info.
    return common::Fail(common::Errorf("parse \"{}\": {}", http::RedactURL(url), curl_url_strerror(rc)));
  }
  char* p = nullptr;
  if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_PATH, &p, 0); rc != CURLUE_OK) {
    return common::Fail(common::Errorf("parse \"{}\": {}", http::RedactURL(url), curl_url_strerror(rc)));
  }
  std::unique_ptr<char, CurlFree> path(p);
  // The root path stands in for an empty one, since a request target cannot be empty.
  std::string target = (path && *path) ? path.get() : "/";
  char* q = nullptr;
  // A failure here is not an error: libcurl reports a URL without a query this way, and the target
  // is then the path alone.
  if (curl_url_get(u.get(), CURLUPART_QUERY, &q, 0) == CURLUE_OK && q) {
    // libcurl sends a "?" with an empty query too.
    std::unique_ptr<char, CurlFree> query(q);
    target += std::string("?") + query.get();
  }
  return target;
}

common::Result<std::string> digestAuthorization(const DigestChallenge& challenge, std::string_view method,
                                                std::string_view uri, std::string_view username,
                                                std::string_view password) {
  const std::string realm = value(challenge, "realm");
  const std::string nonce = value(challenge, "nonce");
  const std::string opaque = value(challenge, "opaque");
  const std::string qop = pickDigestQop(value(challenge, "qop"));
  // Lower-cased because computeDigestHA1 compares with "md5-sess" exactly; "MD5-sess" from a
  // camera would otherwise get the plain form.
  const std::string algorithm = common::ToLowerASCII(TrimSpace(value(challenge, "algorithm")));
  // The check runs before anything is hashed or formatted. The password is included although only
  // its hash reaches the header.
  for (auto [what, v] : {std::pair<std::string_view, std::string_view>{"username", username},
                         {"password", password},
                         {"realm", realm},
                         {"nonce", nonce},
                         {"opaque", opaque},
                         {"qop", qop},
                         {"algorithm", algorithm},
                         {"uri", uri}}) {
    if (auto ok = headerSafe(what, v); !ok) return common::Fail(ok.error());
  }
  // Eight bytes normally give 16 hex digits. This one value serves the session hash, the response
  // and the header, so it must not be generated again in between.
  const std::string cnonce = randomHex(8);
  const std::string ha1 = computeDigestHA1(algorithm, username, realm, password, nonce, cnonce);
  const std::string ha2 = common::Md5Hex(fmt::format("{}:{}", method, uri));
  // The camera repeats this calculation, so the order of the fields is fixed. Without a qop, the
  // nonce count and client nonce are left out of the hash, and below out of the header too.
  const std::string response = qop.empty()
                                   ? common::Md5Hex(fmt::format("{}:{}:{}", ha1, nonce, ha2))
                                   : common::Md5Hex(fmt::format("{}:{}:{}:{}:{}:{}", ha1, nonce, kNonceCount, cnonce, qop, ha2));
  std::string h = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}")", username,
                              realm, nonce, uri, response);
  // The qop and nc values are written without quotes, unlike cnonce, as the Digest scheme defines
  // them.
  if (!qop.empty()) h += fmt::format(R"(, qop={}, nc={}, cnonce="{}")", qop, kNonceCount, cnonce);
  // Handed back unchanged, as the scheme requires; the camera may use it to recognise its own
  // challenge.
  if (!opaque.empty()) h += fmt::format(R"(, opaque="{}")", opaque);
  if (!algorithm.empty()) h += fmt::format(", algorithm={}", algorithm);
  return h;
}

common::Result<http::Response> doDigestRequest(const common::ContextPtr& ctx, const http::Client& client,
                                               const http::Request& unauthenticated, const std::string& username,
                                               const std::string& password, const DigestChallenge& challenge,
                                               const std::string& accept) {
  // Derived from the same URL that is sent below, so the hashed target matches the request line.
  auto uri = digestRequestURI(unauthenticated.url);
  if (!uri) return common::Fail(uri.error());
  auto auth = digestAuthorization(challenge, unauthenticated.method, *uri, username, password);
  if (!auth) return common::Fail(auth.error());
  // This value comes from the caller, not the challenge, so digestAuthorization has not checked
  // it.
  if (auto ok = headerSafe("accept value", accept); !ok) return common::Fail(ok.error());
  // Starts from an empty request, so other headers of the unauthenticated one are not carried
  // over. A new field that matters must be copied here by hand.
  http::Request req;
  req.method = unauthenticated.method;
  req.url = unauthenticated.url;
  req.timeout = unauthenticated.timeout;
  req.maxBodyBytes = unauthenticated.maxBodyBytes;
  req.headers.push_back({"Authorization", std::move(*auth)});
  if (!accept.empty()) req.headers.push_back({"Accept", accept});
  return client.Do(ctx, req);
}

common::Result<http::Response> doDigestRequestWithBody(const common::ContextPtr& ctx, const http::Client& client,
                                                       const std::string& method, const std::string& url,
                                                       const std::string& body, const std::string& username,
                                                       const std::string& password, const DigestChallenge& challenge,
                                                       std::size_t maxBytes) {
  // Same steps as doDigestRequest, but no timeout is set, so the request's default applies.
  auto uri = digestRequestURI(url);
  if (!uri) return common::Fail(uri.error());
  auto auth = digestAuthorization(challenge, method, *uri, username, password);
  if (!auth) return common::Fail(auth.error());
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.maxBodyBytes = maxBytes;
  req.headers.push_back({"Authorization", std::move(*auth)});
  req.headers.push_back({"Content-Type", "application/json"});
  return client.Do(ctx, req);
}

common::Result<http::Response> digestExchange(const common::ContextPtr& ctx, const http::Client& client,
                                              const http::Request& plain, const DigestAnswer& answer) {
  auto first = client.Do(ctx, plain);
  if (!first) return common::Fail(first.error());
  // Anything but a 401 ends the exchange, including other error statuses, and the answer callback
  // is not run.
  if (first->status != 401) return first;
  auto challenge = parseDigestChallenge(first->Header("WWW-Authenticate"));
  if (!challenge) return common::Fail(challenge.error());
  auto resp = answer(*challenge);
  if (!resp) return common::Fail(resp.error());
  // A second 401 usually means wrong credentials, but it can also mean the nonce expired, which
  // the new challenge states. With 401, then 401 and stale=true, then 200, three requests are
  // sent. Without the stale mark the 401 itself is returned after two.
  if (resp->status == 401) {
    auto again = parseDigestChallenge(resp->Header("WWW-Authenticate"));
    // If the new challenge cannot be parsed, the caller gets that error instead of the 401
    // response.
    if (!again) return common::Fail(again.error());
    // One retry after a stale nonce, never a third authenticated attempt.
    if (common::ToLowerASCII(value(*again, "stale")) == "true") {
      resp = answer(*again);
      if (!resp) return common::Fail(resp.error());
    }
  }
  if (resp->status == 401) {
    logging::Log().Warnf("digest auth failed, challenge: {}", resp->Header("WWW-Authenticate"));
  }
  return resp;
}

common::Result<std::string> fetchWithDigest(const common::ContextPtr& ctx, const http::Client& client,
                                            const http::Request& request, const std::string& username,
                                            const std::string& password, const std::string& accept,
                                            std::size_t maxBytes) {
  // Credentials that cannot go into a header fail before the camera sees anything.
  if (auto ok = headerSafe("username", username); !ok) return common::Fail(ok.error());
  if (auto ok = headerSafe("password", password); !ok) return common::Fail(ok.error());
  http::Request plain = request;
  // Zero leaves the cap already in the request. The answer step copies the cap from plain, so it
  // covers the authenticated request too.
  if (maxBytes > 0) plain.maxBodyBytes = maxBytes;
  // Capturing by reference works because digestExchange calls the answer before it returns. The
  // accept value is passed separately since doDigestRequest does not copy headers from plain.
  auto resp = digestExchange(ctx, client, plain, [&](const DigestChallenge& challenge) {
    return doDigestRequest(ctx, client, plain, username, password, challenge, accept);
  });
  if (!resp) return common::Fail(resp.error());
  // A final 401 ends up here as well, after digestExchange has logged it.
  if (resp->status >= 300) return common::Fail(common::Errorf("unexpected status {}", resp->status));
  return std::move(resp->body);
}

}  // namespace cameras
