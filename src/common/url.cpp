/*
 * Splits URLs with libcurl's URL API and rebuilds them without the parts that may hold
 * credentials. ParseURL copies the parts into plain strings, and RedactURL puts together only
 * scheme, host, port, path and a masked query, so user information and fragment drop out by being
 * left out. RedactURLsIn finds the URLs in running text and hands each one to RedactURL.
 */
#include "common/url.h"

#include <curl/curl.h>

#include <memory>

namespace common::http {

namespace {

struct URLDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using URL = std::unique_ptr<CURLU, URLDeleter>;

std::string part(CURLU* h, CURLUPart p) {
  char* s = nullptr;
  // A part the URL does not have gives an error code here and ends up as an empty string.
  if (curl_url_get(h, p, &s, 0) != CURLUE_OK || !s) return {};
  // libcurl allocated the text, so it is copied and then released with curl_free.
  std::string out(s);
  curl_free(s);
  return out;
}

// Keys stay (they tell what was sent), values go; a bare item may itself be a token.
std::string redactQuery(std::string_view q) {
  std::string out;
  std::size_t start = 0;
  // The bound includes q.size() so that an empty last item keeps its separator: "a=1&" becomes
  // "a=REDACTED&".
  while (start <= q.size()) {
    auto end = q.find('&', start);
    if (end == std::string_view::npos) end = q.size();
    auto item = q.substr(start, end - start);
    // Testing start as well keeps the separator after an empty first item, as in "&a=1", when out
    // is still empty.
    if (!out.empty() || start > 0) out += '&';
    auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      out += item.substr(0, eq);
      out += '=';
      out += kRedacted;
    } else if (!item.empty()) {
      out += kRedacted;
    }
    start = end + 1;
  }
  return out;
}

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool endsURL(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::optional<URLParts> ParseURL(std::string_view url, bool guessScheme) {
  URL h(curl_url());
  if (!h || url.empty()) return std::nullopt;
  const std::string text(url);
  URLParts p;
  // The flags accept schemes libcurl cannot transfer itself and leave "/../" in a path as written.
  // Guessing is a second try, so schemeGiven stays true for a text that parses strictly.
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    if (!guessScheme || curl_url_set(h.get(), CURLUPART_URL, text.c_str(),
                                     CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_GUESS_SCHEME) != CURLUE_OK)
      return std::nullopt;
    p.schemeGiven = false;
  }
  p.scheme = part(h.get(), CURLUPART_SCHEME);
  p.user = part(h.get(), CURLUPART_USER);
  p.password = part(h.get(), CURLUPART_PASSWORD);
  p.host = part(h.get(), CURLUPART_HOST);
  p.port = part(h.get(), CURLUPART_PORT);
  p.path = part(h.get(), CURLUPART_PATH);
  p.query = part(h.get(), CURLUPART_QUERY);
  p.fragment = part(h.get(), CURLUPART_FRAGMENT);
  return p;
}

std::string RedactURL(std::string_view url) {
  if (url.empty()) return {};
  // libcurl still sends the credentials of a URL without a scheme (it guesses one), so such
  // a URL is redacted just the same.
  auto p = ParseURL(url, true);
  if (!p || p->host.empty()) return "(unparsable URL)";
  std::string out = p->schemeGiven ? p->scheme + "://" : std::string();
  out += p->host;
  if (!p->port.empty()) out.append(":").append(p->port);
  // The parsed form always has a path; "/" only when the text had one.
  const auto authority = p->schemeGiven ? url.find("://") + 3 : 0;
  if (p->path != "/" || url.find('/', authority) != std::string_view::npos) out += p->path;
  if (!p->query.empty()) out.append("?").append(redactQuery(p->query));
  return out;
}

std::string RedactURLsIn(std::string_view text) {
  std::string out;
  // done is the end of the text already copied, from is where the search goes on. They differ
  // after a bare "://", which is skipped but must still be copied later.
  std::size_t done = 0, from = 0;
  for (std::size_t at; (at = text.find("://", from)) != std::string_view::npos;) {
    std::size_t begin = at;
    while (begin > done && schemeChar(text[begin - 1])) --begin;
    std::size_t end = at + 3;
    while (end < text.size() && !endsURL(text[end])) ++end;
    from = end;
    if (begin == at) continue;  // "://" without a scheme before it
    out += text.substr(done, begin - done);
    out += RedactURL(text.substr(begin, end - begin));
    done = end;
  }
  out += text.substr(done);
  return out;
}

}  // namespace common::http
