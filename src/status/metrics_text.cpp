/*
 * Writes a snapshot as Prometheus text. RenderMetrics collects the families counted elsewhere into
 * a map keyed by bare name, adds or replaces families computed from the snapshot's own fields, and
 * hands each one to writeFamily. The prefix and the character clean-up are applied only while
 * writing, so map keys and help lookups use the bare names. The snapshot is only read; families
 * are copied before they are changed.
 */
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "status/render.h"

namespace status {

namespace {

using common::metrics::Family;
using common::metrics::Kind;
using common::metrics::Labels;

// HELP texts of the names the gateway's parts count under.
const std::map<std::string, std::string, std::less<>>& helps() {
  // Built once, on the first call. A family whose bare name has no entry here is still written,
  // with the general text "Gateway metric.".
  static const std::map<std::string, std::string, std::less<>> h = {
      {"captures_total", "Capture requests answered, by service and result."},
      {"capture_duration_seconds", "Time from a capture request to its answer, by service."},
      {"link_up", "1 while the link to the central system is up."},
      {"reconnects_total", "Connection attempts to the central system after the first."},
      {"central_answer_timestamp_seconds", "When the central system last answered, by call."},
      {"heartbeat_interval_seconds", "Heartbeat interval in force."},
      {"heartbeat_answer_age_seconds", "Seconds since the last heartbeat answer of the central system."},
      {"uploads", "Camera weighings with images, by upload state."},
      {"plate_updates", "Plate updates of uploaded weighings, by state."},
      {"image_directory_bytes", "Bytes of the files in storage_path."},
      {"image_directory_limit_bytes", "camera_storage_max_mb in bytes."},
      {"database_rows", "Rows of the database, by table."},
      {"database_bytes", "Size of the database file."},
      {"process_resident_memory_bytes", "Resident memory size in bytes."},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds."},
      {"status_requests_total", "Requests to the status view, by path and answer code."},
      {"status_refused_total", "Requests the status view refused before routing them, by answer code."},
      {"status_read_longest_seconds", "Longest time one read of the status view held its database transaction."},
      {"status_accept_errors_total", "Failed accepts of the status view's listener."},
      {"metric_series_dropped_total", "Samples not counted because their family had reached its cap of series."},
  };
  return h;
}

// Names every exporter shares keep their standard form, without the gateway's prefix.
bool standardName(std::string_view n) { return n.substr(0, 8) == "process_"; }

// Turns "uploads" into "qelvo_scale_reader_uploads", while a name starting with "process_" gets no
// prefix. Characters the format does not allow become underscores, so "a-b" ends in "a_b".
std::string metricName(std::string_view n) {
  std::string out = standardName(n) ? "" : kMetricPrefix;
  // The cast matters where char is signed: isalnum is undefined for negative values, which bytes
  // above 127 would be.
  for (char c : n) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':') ? c : '_';
  return out;
}

// Same replacement as in metricName, except that a colon is replaced too: the format allows it in
// metric names but not in label names.
std::string labelName(std::string_view k) {
  std::string out;
  for (char c : k) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
  return out;
}

// A raw quote would end the value early and a raw newline would end the sample line. The text is
// read once from the input, so the backslashes added here are not escaped again.
std::string escapeLabel(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The extra argument is a finished pair and is appended as it stands, so its caller must have
// quoted it. A service label "a" with a bucket bound of 0.5 gives {service="a",le="0.5"}. With no
// labels and no extra the result is empty, without braces.
std::string labelText(const Labels& labels, const std::string& extra = {}) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ',';
    out += labelName(k) + "=\"" + escapeLabel(v) + "\"";
  }
  if (!extra.empty()) out += (out.empty() ? "" : ",") + extra;
  return out.empty() ? out : "{" + out + "}";
}

// Infinity and NaN are spelled out here because fmt would write "inf" and "nan". Other values get
// the shortest text that reads back as the same double.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  return fmt::format("{}", v);
}

void writeFamily(std::string& out, const Family& f) {
  const std::string name = metricName(f.name);
  auto help = helps().find(f.name);
  out += fmt::format("# HELP {} {}\n", name, help != helps().end() ? help->second : "Gateway metric.");
  out += fmt::format("# TYPE {} {}\n", name,
                     f.kind == Kind::Counter ? "counter" : f.kind == Kind::Gauge ? "gauge" : "histogram");
  for (const auto& s : f.series) {
    if (f.kind != Kind::Histogram) {
      out += name + labelText(s.labels) + " " + number(s.value) + "\n";
      continue;
    }
    // The series holds one count per bucket, but the format wants each bucket to include all
    // smaller ones, so counts of 2, 3 and 1 are written as 2, 5 and 6. The sum starts again for
    // each series.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
      cumulative += s.counts[i];
      // An index past the last bound is the bucket for everything larger, which the format names
      // +Inf.
      std::string le = i < common::metrics::kDurationBuckets.size() ? number(common::metrics::kDurationBuckets[i]) : "+Inf";
      out += name + "_bucket" + labelText(s.labels, "le=\"" + le + "\"") + " " + std::to_string(cumulative) + "\n";
    }
    out += name + "_sum" + labelText(s.labels) + " " + number(s.sum) + "\n";
    // This is the series' own count, not the running sum above. The format expects it to equal the
    // +Inf bucket, so code that fills a series must keep both in step.
    out += name + "_count" + labelText(s.labels) + " " + std::to_string(s.count) + "\n";
  }
}

Family gauge(std::string name, std::vector<std::pair<Labels, double>> values) {
  Family f{std::move(name), Kind::Gauge, {}};
  for (auto& [l, v] : values) {
    common::metrics::Series s;
    s.labels = std::move(l);
    s.value = v;
    f.series.push_back(std::move(s));
  }
  return f;
}

// All four states are returned even when their count is zero, so a series does not vanish from the
// scrape when its last row changes state.
std::vector<std::pair<Labels, double>> byState(const StateCounts& c) {
  auto d = [](std::int64_t v) { return static_cast<double>(v); };
  return {{{{"state", "pending"}}, d(c.pending)},
          {{{"state", "sent"}}, d(c.sent)},
          {{{"state", "failed"}}, d(c.failed)},
          {{{"state", "abandoned"}}, d(c.abandoned)}};
}

}  // namespace

std::string RenderMetrics(const Snapshot& s) {
  std::map<std::string, Family> all;
  // If two families share a name, the later one replaces the earlier; their series are not merged.
  for (const auto& f : s.families) all[f.name] = f;
  // The page's view of the link (the gateway's flag and the transport), present from the start.
  all["link_up"] = gauge("link_up", {{{}, s.linkUp ? 1.0 : 0.0}});
  // Present from the start, so that a scrape before the first event sees them.
  if (!all.count("reconnects_total")) {
    all["reconnects_total"] = gauge("reconnects_total", {{{}, 0}});
    // gauge() marks its result as a gauge, so the kind is corrected here; otherwise the TYPE line
    // would announce this counter as a gauge.
    all["reconnects_total"].kind = Kind::Counter;
  }
  // Every configured service has its capture series from the start.
  auto& captures = all.try_emplace("captures_total", Family{"captures_total", Kind::Counter, {}}).first->second;
  for (const auto& svc : s.services) {
    // One series carrying the service's label is enough, whatever its result. A service that has
    // only failed captures therefore gets no extra "Accepted" series.
    bool seen = false;
    for (const auto& series : captures.series)
      for (const auto& [k, v] : series.labels) seen |= k == "service" && v == svc.id;
    if (seen) continue;
    common::metrics::Series zero;
    zero.labels = {{"service", svc.id}, {"result", "Accepted"}};
    captures.series.push_back(std::move(zero));
  }
  // A default time means no answer yet. Without this check the age would be counted from the
  // clock's epoch and come out as decades.
  if (s.lastHeartbeatAnswer != common::SysTime{}) {
    all["heartbeat_answer_age_seconds"] = gauge(
        "heartbeat_answer_age_seconds", {{{}, std::chrono::duration<double>(s.taken - s.lastHeartbeatAnswer).count()}});
  }
  // The assignments from here on overwrite a collected family of the same name, so the snapshot's
  // own fields win.
  all["uploads"] = gauge("uploads", byState(s.uploads));
  all["plate_updates"] = gauge("plate_updates", byState(s.plates));
  all["image_directory_bytes"] = gauge("image_directory_bytes", {{{}, static_cast<double>(s.imageBytes)}});
  all["image_directory_limit_bytes"] = gauge("image_directory_limit_bytes", {{{}, static_cast<double>(s.imageLimitBytes)}});
  all["database_rows"] = gauge("database_rows", {{{{"table", "weighings"}}, static_cast<double>(s.weighingRows)},
                                                 {{{"table", "lpr_events"}}, static_cast<double>(s.lprEventRows)}});
  all["database_bytes"] = gauge("database_bytes", {{{}, static_cast<double>(s.dbBytes)}});
  all["process_resident_memory_bytes"] =
      gauge("process_resident_memory_bytes", {{{}, static_cast<double>(s.residentBytes)}});
  all["process_start_time_seconds"] = gauge("process_start_time_seconds", {{{}, s.startTimeSeconds}});
  all["status_read_longest_seconds"] =
      gauge("status_read_longest_seconds", {{{}, std::chrono::duration<double>(s.readLongest).count()}});
  std::string out;
  // The map holds each name once and in sorted order, so a family gets a single HELP and TYPE pair
  // and its place does not depend on the order of the steps above.
  for (const auto& [_, f] : all) writeFamily(out, f);
  return out;
}

}  // namespace status
