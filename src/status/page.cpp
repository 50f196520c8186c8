/*
 * Builds the status page as one HTML string from a single snapshot. RenderPage writes the head and
 * then calls one function per section; each appends to the same string and closes the tags it
 * opened, so the call order is the page order. Text taken from the snapshot is escaped where it
 * enters the markup. Helpers such as stateCell return finished HTML that must not be escaped
 * again, while dbTime, ago and note return plain text that still needs it.
 */
#include <fmt/format.h>

#include "common/version.h"
#include "store/db_time.h"
#include "status/render.h"

namespace status {

// Apply this exactly once to a piece of text: a second pass would turn "&lt;" into "&amp;lt;", and
// the reader would see the entity instead of the character. Bytes of multi-byte UTF-8 characters
// fall to the default case and pass unchanged.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works byte by byte, so "a b/c" becomes "a%20b%2Fc" and the slash cannot start a new segment. The
// unsigned type keeps isalnum defined and the hex at two digits for bytes above 127.
std::string EncodePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

namespace {

// The style is embedded because the server's Content-Security-Policy permits inline styles but no
// stylesheet files. The sections below rely on the class names ok, bad, warn, mono, wrap and
// thumb.
constexpr const char* kStyle =
    "body{font-family:system-ui,sans-serif;margin:0;padding:.5em 1em;color:#222;background:#f6f6f4}"
    "h1{font-size:1.3em;margin:.3em 0}h2{font-size:1.1em;margin:1em 0 .3em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse;width:100%;font-size:.9em}td,th{padding:.25em .4em;text-align:left;"
    "vertical-align:top;border-bottom:1px solid #e2e2e2}th{background:#ecece8}"
    ".wrap{overflow-x:auto}.ok{color:#176c2a;font-weight:600}.bad{color:#a31515;font-weight:600}"
    ".warn{color:#8a5a00;font-weight:600}.mono{font-family:ui-monospace,monospace;font-size:.85em}"
    "img.thumb{width:96px;height:auto;border:1px solid #bbb;margin:1px}dl{display:grid;grid-template-columns:"
    "max-content 1fr;gap:.15em 1em;margin:0}dt{color:#555}dd{margin:0}";

std::string esc(std::string_view s) { return EscapeHTML(s); }

// A database time as the page writes times; the stored text when it is none.
std::string dbTime(const std::string& text) {
  if (text.empty()) return text;
  auto t = store::ParseDBTime(text);
  // Text that does not parse comes back exactly as stored, so callers have to escape the result.
  return t ? common::FormatRFC3339(*t) : text;
}

std::string timeText(common::SysTime t) { return t == common::SysTime{} ? "never" : common::FormatRFC3339(t); }

// The age is measured against the time of the snapshot, not the time of rendering, so it agrees
// with the "As of" line. Fractions are cut off: 59.9 seconds counts as 59.
std::string ago(const Snapshot& s, common::SysTime t) {
  if (t == common::SysTime{}) return "never";
  return common::FormatRFC3339(t) + " (" + common::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(s.taken - t)) + " ago)";
}

// A missing field and an empty text look the same to the caller. A non-empty result proves that
// the key exists, which is why callers may then use notes.at(field) to get its time.
std::string note(const std::map<std::string, common::metrics::Noted>& notes, const std::string& field) {
  auto it = notes.find(field);
  return it == notes.end() ? std::string() : it->second.text;
}

// Returns finished HTML and escapes state, id and err itself, so pass them raw. An empty state
// gives a dash, and "sent" returns early, leaving out attempts and error. State "failed" with 2
// attempts and error "timeout" shows "failed, 2 attempts" in the warning colour and "timeout" on
// the next line. Other states, such as "pending", get no colour.
std::string stateCell(const std::string& state, const std::string& id, std::int64_t attempts, const std::string& err) {
  if (state.empty()) return "&ndash;";
  if (state == "sent") return "<span class=\"ok\">sent</span>" + (id.empty() ? "" : " <span class=\"mono\">" + esc(id) + "</span>");
  std::string cls = state == "abandoned" ? "bad" : state == "failed" ? "warn" : "";
  std::string out = "<span class=\"" + cls + "\">" + esc(state) + "</span>";
  if (attempts > 0) out += fmt::format(", {} attempt{}", attempts, attempts == 1 ? "" : "s");
  if (!err.empty()) out += "<br><small>" + esc(err) + "</small>";
  return out;
}

// Divides by 1024 twice, so 1572864 bytes read "1.5 MiB".
std::string mib(std::int64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

void linkSection(std::string& out, const Snapshot& s) {
  // The same function answers /healthz, so the page and that endpoint judge a snapshot by the same
  // rules.
  const auto health = CheckHealth(s);
  out += "<h2>Central system</h2><dl>";
  out += fmt::format("<dt>Link</dt><dd><span class=\"{}\">{}</span> since {}</dd>", s.linkUp ? "ok" : "bad",
                     s.linkUp ? "connected" : "not connected", esc(timeText(s.linkSince)));
  // The boot note lies below two nested lookups. If either finds nothing, the text stays empty and
  // the page says "none".
  std::string boot;
  if (auto g = s.notes.find("link"); g != s.notes.end())
    if (auto it = g->second.find(""); it != g->second.end()) boot = note(it->second, "boot");
  out += "<dt>Last boot answer</dt><dd>" + (boot.empty() ? "none" : esc(boot)) + " &middot; " +
         esc(ago(s, s.lastBootAnswer)) + "</dd>";
  out += "<dt>Last heartbeat answer</dt><dd>" + esc(ago(s, s.lastHeartbeatAnswer)) + "</dd>";
  out += "<dt>Heartbeat interval</dt><dd>" + esc(common::FormatDuration(s.heartbeatInterval)) + "</dd>";
  out += fmt::format("<dt>Reconnection attempts</dt><dd>{}</dd>", s.reconnects);
  out += fmt::format("<dt>Health</dt><dd><span class=\"{}\">{}</span></dd></dl>", health.ok ? "ok" : "bad",
                     esc(health.reason));
}

void servicesSection(std::string& out, const Snapshot& s) {
  out += "<h2>Scale services</h2><div class=\"wrap\"><table><tr><th>Service</th><th>Kind</th><th>Address</th>"
         "<th>Last capture</th><th>Result</th><th>Weight</th><th>Scale took</th><th>Status reported</th></tr>";
  for (const auto& svc : s.services) {
    // The time of the last capture is that of its "result" note. The count check comes first
    // because at() throws on a missing key, and route() would then answer 500 in place of the
    // whole page.
    auto capAt = svc.notes.count("result") ? common::FormatRFC3339(svc.notes.at("result").at) : std::string("never");
    auto reported = note(svc.notes, "status");
    auto reportedAt = reported.empty() ? std::string() : " at " + common::FormatRFC3339(svc.notes.at("status").at);
    out += "<tr><td>" + esc(svc.id) + "</td><td>" + esc(svc.kind) + "</td><td class=\"mono\">" + esc(svc.address) +
           "</td><td>" + esc(capAt) + "</td><td>" + esc(note(svc.notes, "result")) + "</td><td>" +
           esc(note(svc.notes, "weight")) + "</td><td>" + esc(note(svc.notes, "scale_took")) + "</td><td>" +
           esc(reported.empty() ? "none" : reported + reportedAt) + "</td></tr>";
  }
  // The colspan must equal the number of headings, eight here; a new column means changing the
  // header, the row and this number together.
  if (s.services.empty()) out += "<tr><td colspan=\"8\">No services configured.</td></tr>";
  out += "</table></div>";
}

void camerasSection(std::string& out, const Snapshot& s) {
  out += "<h2>Cameras</h2><div class=\"wrap\"><table><tr><th>Service</th><th>Camera</th><th>Address</th>"
         "<th>Last snapshot</th><th>Last plate</th><th>Zoom</th></tr>";
  for (const auto& c : s.cameras) {
    // Collects HTML from pieces that are already escaped: the noted snapshot result, the time of
    // the last image, and a warning. "none" appears only when there is neither a note nor an
    // image.
    std::string snap;
    auto reported = note(c.notes, "snapshot");
    if (!reported.empty()) {
      snap = esc(reported) + " at " + esc(common::FormatRFC3339(c.notes.at("snapshot").at)) + "<br>";
    }
    if (!c.lastImage.empty()) {
      snap += "<span class=\"ok\">image</span> " + esc(dbTime(c.lastImageAt));
    } else if (reported.empty()) {
      snap += "none";
    }
    // The warning names the weighing that lacks an image, so it is left out when no ULID is known.
    if (c.missingInLast && !c.lastWeighingUlid.empty())
      snap += "<br><span class=\"warn\">no image with weighing</span> <span class=\"mono\">" + esc(c.lastWeighingUlid) + "</span>";
    // The order decides: a camera without plate reading shows "off" even if an older plate is
    // stored, and "none" means reading is on but no plate has been seen.
    std::string plate = !c.plates ? "off" : c.lastPlate.empty() ? "none" : esc(c.lastPlate) + " at " + esc(dbTime(c.lastPlateAt));
    std::string zoom = note(c.notes, "zoom");
    // A noted zoom wins over the configured one. Only the noted text is escaped, since the
    // fallback is either a number or an entity that escaping would break.
    if (zoom.empty()) zoom = c.zoom > 0 ? fmt::format("{} (configured)", c.zoom) : "&ndash;";
    else zoom = esc(zoom);
    // The snap, plate and zoom strings are HTML by now and go in unchanged; the other fields are
    // raw and are escaped here.
    out += "<tr><td>" + esc(c.service) + "</td><td>" + esc(c.label) + (c.vendor.empty() ? "" : " (" + esc(c.vendor) + ")") +
           "</td><td class=\"mono\">" + esc(c.url) + "</td><td>" + snap + "</td><td>" + plate + "</td><td>" + zoom +
           "</td></tr>";
  }
  if (s.cameras.empty()) out += "<tr><td colspan=\"6\">No cameras configured.</td></tr>";
  out += "</table></div>";
}

void weighingsSection(std::string& out, const Snapshot& s) {
  // The number is how many rows the snapshot holds, not a configured limit.
  out += fmt::format("<h2>Last {} weighings</h2>", s.weighings.size());
  // A database error does not end the section: the table still follows with whatever rows the
  // snapshot has.
  if (!s.dbError.empty()) out += "<p class=\"warn\">" + esc(s.dbError) + "</p>";
  out += "<div class=\"wrap\"><table><tr><th>Time</th><th>Service</th><th>Weight</th><th>Seq</th><th>ULID</th>"
         "<th>Plate</th><th>Images</th><th>Upload</th><th>Plate update</th></tr>";
  for (const auto& w : s.weighings) {
    std::string imgs;
    for (const auto& n : w.images) {
      // Two encodings in a fixed order: percent-encoding makes the name a single path segment,
      // then esc makes the link fit for an attribute. "a b.jpg" becomes "/images/a%20b.jpg", which
      // the image route decodes once before checking the name.
      const std::string href = "/images/" + EncodePathSegment(n);
      // Link and thumbnail point to the same file, so the browser loads the full image and the
      // style merely shrinks it to 96 pixels.
      imgs += "<a href=\"" + esc(href) + "\"><img class=\"thumb\" src=\"" + esc(href) + "\" alt=\"" +
              esc(n) + "\"></a>";
    }
    // Nine cells, matching the header and the colspan of the empty row. The plate update passes no
    // id to stateCell, so a sent one shows only its state.
    out += "<tr><td>" + esc(dbTime(w.at)) + "</td><td>" + esc(w.service) + "</td><td>" + esc(fmt::format("{:.2f}", w.weight)) +
           "</td><td>" + esc(w.seq) + "</td><td class=\"mono\">" + esc(w.ulid) + "</td><td>" + esc(w.plate) + "</td><td>" +
           (imgs.empty() ? "&ndash;" : imgs) + "</td><td>" +
           stateCell(w.upload, w.uploadId, w.uploadAttempts, w.uploadError) + "</td><td>" +
           stateCell(w.plateUpload, "", w.plateAttempts, w.plateError) + "</td></tr>";
  }
  if (s.weighings.empty()) out += "<tr><td colspan=\"9\">No weighings yet.</td></tr>";
  out += "</table></div>";
}

void uploaderSection(std::string& out, const Snapshot& s) {
  // The failed count is worded "failing" here, while the metrics label the same number "failed".
  // The result holds just digits and fixed words, so it goes in without escaping.
  auto counts = [](const StateCounts& c) {
    return fmt::format("{} pending, {} failing, {} abandoned, {} sent", c.pending, c.failed, c.abandoned, c.sent);
  };
  out += "<h2>Uploader</h2><dl>";
  out += "<dt>Uploads</dt><dd>" + counts(s.uploads) + "</dd>";
  out += "<dt>Plate updates</dt><dd>" + counts(s.plates) + "</dd>";
  out += "<dt>Last upload sent</dt><dd>" + esc(s.lastUploadAt.empty() ? "never" : dbTime(s.lastUploadAt)) + "</dd>";
  out += "<dt>Last plate update sent</dt><dd>" + esc(s.lastPlateSentAt.empty() ? "never" : dbTime(s.lastPlateSentAt)) + "</dd>";
  // Starts with the error stored in the snapshot. A noted uploader error replaces it and brings
  // its own time, so the "Last error" line can only be written after the lookups.
  std::string lastErr = s.lastUploadError;
  if (auto g = s.notes.find("uploader"); g != s.notes.end())
    if (auto it = g->second.find(""); it != g->second.end()) {
      if (auto e = note(it->second, "error"); !e.empty()) lastErr = e + " at " + common::FormatRFC3339(it->second.at("error").at);
      if (auto ok = note(it->second, "success"); !ok.empty())
        out += "<dt>Last success</dt><dd>" + esc(ok) + " at " + esc(common::FormatRFC3339(it->second.at("success").at)) + "</dd>";
    }
  out += "<dt>Last error</dt><dd>" + esc(lastErr.empty() ? "none" : lastErr) + "</dd>";
  // A limit of zero or less never turns the entry red, and neither does a directory exactly at its
  // limit; one byte more does.
  std::string cls = s.imageLimitBytes > 0 && s.imageBytes > s.imageLimitBytes ? "bad" : "";
  out += fmt::format("<dt>Image directory</dt><dd class=\"{}\">{} in {} files of {} (camera_storage_max_mb)</dd></dl>", cls,
                     mib(s.imageBytes), s.imageFiles, mib(s.imageLimitBytes));
}

void processSection(std::string& out, const Snapshot& s) {
  out += "<h2>Process</h2><dl>";
  out += "<dt>Version</dt><dd>" + esc(common::kVersion) + "</dd>";
  // The cast drops fractions, so the uptime counts completed seconds.
  out += "<dt>Uptime</dt><dd>" +
         esc(common::FormatDuration(std::chrono::seconds(static_cast<std::int64_t>(s.uptimeSeconds)))) + "</dd>";
  out += "<dt>Memory</dt><dd>" + mib(s.residentBytes) + " resident</dd>";
  out += fmt::format("<dt>Database</dt><dd>{}, {} weighings, {} plate readings</dd></dl>", mib(s.dbBytes),
                     s.weighingRows, s.lprEventRows);
}

}  // namespace

std::string RenderPage(const Snapshot& s, std::chrono::seconds refresh) {
  std::string out;
  // Room for 16 KiB up front saves repeated regrowth while the sections append; a longer page
  // still grows as needed.
  out.reserve(16 * 1024);
  out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  // The browser reloads the page after this many seconds, and the server's route() takes a new
  // snapshot for each load.
  out += fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">", refresh.count());
  out += "<title>qelvo-scale-reader status</title><style>";
  out += kStyle;
  out += "</style></head><body>";
  out += "<h1>qelvo-scale-reader " + esc(common::kVersion) + "</h1>";
  out += "<p><small>As of " + esc(common::FormatRFC3339(s.taken)) + " &middot; <a href=\"/metrics\">metrics</a> &middot; "
         "<a href=\"/healthz\">health</a></small></p>";
  linkSection(out, s);
  servicesSection(out, s);
  camerasSection(out, s);
  weighingsSection(out, s);
  uploaderSection(out, s);
  processSection(out, s);
  out += "</body></html>\n";
  return out;
}

}  // namespace status
