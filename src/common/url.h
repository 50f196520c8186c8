#pragma once
// URLs read with libcurl's parser, never cut as strings. Also the one place that makes URLs
// fit for a log line, standard output, the status page, a metric or a stored error: user
// information and every query value go, with or without a scheme in the text.
#include <optional>
#include <string>
#include <string_view>

namespace common::http {

inline constexpr const char* kRedacted = "REDACTED";

// The parts of a URL as written (not percent-decoded). host keeps the brackets of an IPv6
// address; port, query and the rest are empty when absent.
struct URLParts {
  std::string scheme, user, password, host, port, path, query, fragment;
  bool schemeGiven = true;  // false: the text had none and "http" was assumed
};
// Any scheme; with guessScheme also a text without one ("cam.local:8080/snap").
std::optional<URLParts> ParseURL(std::string_view url, bool guessScheme = false);

// The URL without user name, password, login options and fragment, each query value
// replaced by REDACTED ("?token=REDACTED"). A text without a scheme stays without one;
// an empty text stays empty, and text that is no URL at all comes back as
// "(unparsable URL)", never as itself.
std::string RedactURL(std::string_view url);

// Free text (an error message) with every "scheme://..." in it passed through RedactURL.
std::string RedactURLsIn(std::string_view text);

}  // namespace common::http
