#pragma once
// The three texts of the status view, each built from one snapshot.
#include <chrono>
#include <string>
#include <string_view>

#include "status/view.h"

namespace status {

inline constexpr const char* kMetricPrefix = "qelvo_scale_reader_";

// Text made safe inside HTML element content and quoted attribute values.
std::string EscapeHTML(std::string_view s);
// A path segment with everything but unreserved characters percent-encoded.
std::string EncodePathSegment(std::string_view s);

// The page at "/": no outside assets, refreshing itself every refresh.
std::string RenderPage(const Snapshot& s, std::chrono::seconds refresh);
// "/metrics" in the Prometheus text exposition format (version 0.0.4).
std::string RenderMetrics(const Snapshot& s);

}  // namespace status
