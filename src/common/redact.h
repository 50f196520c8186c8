#pragma once
// The one place that makes URLs fit for a log line, standard output, the status page, a
// metric or a stored error: user information and every query value go, with or without a
// scheme in the text.
#include <string>
#include <string_view>

namespace common::http {

inline constexpr const char* kRedacted = "REDACTED";

// The URL without user name, password, login options and fragment, each query value
// replaced by REDACTED ("?token=REDACTED"). A text without a scheme stays without one;
// an empty text stays empty, and text that is no URL at all comes back as
// "(unparsable URL)", never as itself.
std::string RedactURL(std::string_view url);

// Free text (an error message) with every "scheme://..." in it passed through RedactURL.
std::string RedactURLsIn(std::string_view text);

}  // namespace common::http
