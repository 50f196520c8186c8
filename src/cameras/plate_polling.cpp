/*
 * Turns a camera's plate list into stored readings and one best plate, while its zoom may be
 * changed for the duration. captureLicensePlateSequence holds the camera's lock and runs
 * waitForLicensePlateWithRecorder, which checks the time before the weighing, then starts a poller
 * thread and handles the zoom on its own thread. Each fetched XML body becomes LPREventXML
 * records, then LPRCandidates filtered by window and validation, which go to the recorder and into
 * a map by event key. The optics lock is taken after the camera lock and is held from before the
 * zoom is set until the restore has been tried.
 */
#include "cameras/plate_polling.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "cameras/camera.h"
#include "cameras/digest.h"
#include "cameras/optics.h"
#include "common/ascii.h"
#include "common/hex.h"
#include "common/metrics.h"
#include "common/numbers.h"
#include "common/utf8.h"
#include "logging/log.h"
#include "plates/validation.h"
#include "plates/wakeup.h"
#include "store/lpr_events.h"

namespace cameras {

using namespace std::chrono_literals;

namespace {

// Zoom overrides of all cameras (changed under the optics lock): how many have begun, and
// whether one runs now. A zoom read outside the lock checks them to see whether it may have
// met an override.
std::atomic<std::uint64_t> overridesBegun{0};
std::atomic<bool> overrideRunning{false};

namespace utf8 = common::utf8;

// Plate texts and camera values go into the store, the log and the core API: valid UTF-8
// only, white space trimmed.
std::string cleanText(std::string_view s) { return std::string(utf8::TrimSpace(utf8::ToValid(s))); }

// The Char range of XML 1.0. It is applied to the raw document and again to numeric references, so
// a character refused in plain form, such as U+0000 or a surrogate, cannot come in as &#0; or
// &#xD800; either.
bool isXMLChar(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Character data with the predefined and numeric references replaced. Any other reference
// fails: declared entities are never expanded.
common::Result<std::string> unescapeText(std::string_view raw) {
  // One pass, so replaced text is not read again: in "A&amp;lt;" the first reference gives "&",
  // the index jumps to its semicolon, and "lt;" is copied as it stands, giving "A&lt;".
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    auto semi = raw.find(';', i + 1);
    // The name between & and ; may have at most 15 characters. A stray & is thus refused instead
    // of being paired with a semicolon far away in the text.
    if (semi == std::string_view::npos || semi - i > 16) {
      return common::Fail("invalid character entity & (no semicolon)");
    }
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() >= 2 && name[0] == '#') {
      // XML allows a lower-case x alone. "&#X41;" is therefore parsed as decimal, from_chars stops
      // at the X and the reference is refused.
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The number must use up the digits entirely: "&#12a;" stops early, an overflowing value
      // sets ec, and "&#x;" has no digits. Each of these fails, as does a code point outside
      // isXMLChar.
      if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || !isXMLChar(cp)) {
        return common::Fail(common::Errorf("invalid character entity &{};", name));
      }
      utf8::Append(out, cp);
    } else {
      return common::Fail(common::Errorf("invalid character entity &{};", name));
    }
    // The loop's ++i then steps past the semicolon.
    i = semi;
  }
  return out;
}

// Drops a namespace prefix, so "x:event" and "event" are treated alike. The prefix is not checked
// against any namespace.
std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The element's own character data (text and CDATA), nested elements left out.
common::Result<std::string> elementText(const pugi::xml_node& el) {
  std::string out;
  for (auto c = el.first_child(); c; c = c.next_sibling()) {
    // References have no meaning inside CDATA, so its text is taken as it is. Ordinary text still
    // holds its references, because the parser runs without escape handling, and has to pass
    // through unescapeText.
    if (c.type() == pugi::node_cdata) {
      out += c.value();
    } else if (c.type() == pugi::node_pcdata) {
      auto t = unescapeText(c.value());
      if (!t) return t;
      out += *t;
    }
  }
  return out;
}

// The map is ordered by hash key, which says nothing about quality; the ranking comes from
// bestLicensePlateCandidateFromSlice alone. An empty map gives a candidate with an empty plate.
LPRCandidate bestOf(const std::map<std::string, LPRCandidate>& collected) {
  std::vector<LPRCandidate> list;
  list.reserve(collected.size());
  for (const auto& [key, c] : collected) list.push_back(c);
  return bestLicensePlateCandidateFromSlice(list);
}

// The camera's list can return the same reading in several polls. Its key is the same each time,
// so it replaces its earlier entry instead of adding a second one.
void collect(std::map<std::string, LPRCandidate>& into, const std::vector<LPRCandidate>& cands) {
  for (const auto& c : cands) into[c.eventKey] = c;
}

}  // namespace

// Checks the characters, then parses, then checks the declared encoding, then reads the events.
// Any failure rejects the whole document, so the caller gets either the complete list or an error.
// A root without events is a valid, empty list.
common::Result<std::vector<LPREventXML>> decodeLicensePlateXML(std::string_view body) {
  // Control characters (and so UTF-16 text read as bytes) are no XML; neither is broken UTF-8.
  for (std::size_t i = 0; i < body.size();) {
    auto r = utf8::Decode(body, i);
    if (!r.valid) return common::Fail(common::Errorf("invalid UTF-8 at offset {}", i));
    // U+FEFF is let through at offset 0 as a byte order mark. The range test itself would accept
    // it anywhere, so this clause matters only if isXMLChar is narrowed.
    if (!isXMLChar(r.cp) && !(i == 0 && r.cp == 0xFEFF)) {
      return common::Fail(common::Errorf("illegal character code U+{:04X} at offset {}", static_cast<std::uint32_t>(r.cp), i));
    }
    i += r.len;
  }
  pugi::xml_document doc;
  // No escapes: references are replaced by unescapeText, which refuses what it does not know.
  // No doctype node: a DTD is skipped, never read.
  unsigned flags = pugi::parse_cdata | pugi::parse_eol | pugi::parse_ws_pcdata | pugi::parse_declaration;
  auto res = doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8);
  if (!res) return common::Fail(common::Errorf("{} at offset {}", res.description(), res.offset));
  // The buffer is read as UTF-8 whatever the declaration says, so a document that names another
  // encoding is refused instead of being misread. A missing or empty encoding passes, and case
  // does not matter.
  for (auto n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_declaration) continue;
    std::string_view enc = n.attribute("encoding").value();
    if (!enc.empty() && !common::EqualFold(enc, "utf-8")) {
      return common::Fail(common::Errorf("encoding {:?} is not supported", std::string(enc)));
    }
  }
  pugi::xml_node root;
  // The first top-level element is the root, whatever its name. Events are looked for among its
  // direct children, not deeper.
  for (auto n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      root = n;
      break;
    }
  }
  if (!root) return common::Fail("no root element");
  std::vector<LPREventXML> events;
  for (auto ev = root.first_child(); ev; ev = ev.next_sibling()) {
    if (ev.type() != pugi::node_element || localName(ev.name()) != "event") continue;
    LPREventXML e;
    for (auto f = ev.first_child(); f; f = f.next_sibling()) {
      if (f.type() != pugi::node_element) continue;
      std::string_view name = localName(f.name());
      // Elements other than these four are skipped before their text is decoded. An unknown
      // reference in such an element does no harm, while one in TS or LPR_UTF8 fails the document.
      std::string* dst = name == "TS"          ? &e.TS
                         : name == "LPR_UTF8"  ? &e.LPR_UTF8
                         : name == "THRESHOLD" ? &e.THRESHOLD
                         : name == "COUNTRY"   ? &e.COUNTRY
                                               : nullptr;
      if (dst == nullptr) continue;
      auto text = elementText(f);
      if (!text) return common::Fail(text.error());
      *dst = std::move(*text);  // a repeated element: the last one counts
    }
    events.push_back(std::move(e));
  }
  return events;
}

// The key identifies one reading of one service at one camera URL, and repeats when a later poll
// returns the same event. Both the map of collected candidates and InsertIfAbsent rely on that, so
// a change to the fields, their order or the separators makes stored readings look new.
std::string licensePlateEventKey(std::string_view serviceId, std::string_view licenseURL, std::string_view ts,
                                 std::string_view normalized) {
  std::string data;
  data.reserve(serviceId.size() + licenseURL.size() + ts.size() + normalized.size() + 3);
  // The zero bytes keep the field borders apart: without them "ab" + "c" and "a" + "bc" would hash
  // alike. XML text cannot hold a zero byte, so the time stamp cannot imitate a border. The + 3
  // above reserves room for the three separators.
  data.append(serviceId).append(1, '\0').append(licenseURL).append(1, '\0').append(ts).append(1, '\0').append(normalized);
  return common::Sha256Hex(data);
}

// An unusable event is skipped, not reported as an error, so one bad entry does not cost the other
// readings in the list. The output keeps the document's order.
std::vector<LPRCandidate> licensePlateCandidates(const std::vector<LPREventXML>& events, common::SysTime baseTime,
                                                 common::SysTime windowStart, common::SysTime windowEnd,
                                                 const std::string& label, const std::string& licenseURL,
                                                 const std::string& serviceId,
                                                 const plates::licensePlateValidationConfig& validation) {
  std::vector<LPRCandidate> out;
  // TS counts microseconds and the clock's count is finer by a factor of 1000. The bound,
  // 9223372036854775, is the largest value that can be multiplied by 1000 without overflowing 64
  // bits.
  constexpr std::int64_t kMaxMicros = std::numeric_limits<std::int64_t>::max() / 1000;
  for (const auto& ev : events) {
    if (ev.TS.empty() || ev.LPR_UTF8.empty()) continue;
    // The trimmed text is used for both the number and the event key, so white space around TS
    // does not make a second reading.
    std::string ts = cleanText(ev.TS);
    auto micros = common::ParseInt(ts);
    if (!micros) continue;
    // A time our clock cannot hold lies far outside any window.
    if (*micros > kMaxMicros || *micros < -kMaxMicros) continue;
    common::SysTime t{std::chrono::microseconds(*micros)};
    // Both ends belong to the window. t comes from the camera's own time stamp, so the comparison
    // depends on the camera's clock agreeing with the clock behind baseTime.
    if (t < windowStart || t > windowEnd) continue;
    std::string plate = cleanText(ev.LPR_UTF8);
    auto check = plates::validateLicensePlate(plate, validation);
    if (!check.Accepted()) {
      logging::Log().Debugf(
          "camera license plate rejected (label={}, plate={}, normalized={}, reason={}, country={}, threshold={}, "
          "eventTime={})",
          label, plate, check.normalized, check.rejectionReason, cleanText(ev.COUNTRY), cleanText(ev.THRESHOLD),
          common::FormatRFC3339Nano(t));
      continue;
    }
    LPRCandidate c;
    c.plate = plate;
    c.normalized = check.normalized;
    c.eventKey = licensePlateEventKey(serviceId, licenseURL, ts, check.normalized);
    c.eventTime = t;
    // An absolute distance: a reading 2 s before the base time and one 2 s after it both get 2 s.
    c.diff = t >= baseTime ? t - baseTime : baseTime - t;
    c.label = label;
    out.push_back(std::move(c));
  }
  return out;
}

// Nearest to the base time wins, then the earlier event, then the smaller label. With readings at
// -2 s, +2 s and +3 s, the first two tie on distance and the one at -2 s is chosen. An empty input
// gives an empty candidate, which callers recognise by its empty plate.
LPRCandidate bestLicensePlateCandidateFromSlice(const std::vector<LPRCandidate>& candidates) {
  const LPRCandidate* best = nullptr;
  for (const auto& c : candidates) {
    if (best == nullptr || c.diff < best->diff || (c.diff == best->diff && c.eventTime < best->eventTime) ||
        (c.diff == best->diff && c.eventTime == best->eventTime && c.label < best->label)) {
      best = &c;
    }
  }
  return best != nullptr ? *best : LPRCandidate{};
}

// One request and its evaluation. The window is not part of the request; the list is filtered here
// after decoding. Errors mean that the URL, the fetch or the XML failed, while "no plate" is an
// empty vector.
common::Result<std::vector<LPRCandidate>> fetchLicensePlateCandidates(const common::ContextPtr& ctx,
                                                                      const common::http::Client& client,
                                                                      const configs::CameraConfig& cam,
                                                                      const std::string& serviceId,
                                                                      common::SysTime baseTime,
                                                                      common::SysTime windowStart,
                                                                      common::SysTime windowEnd,
                                                                      const PlatePollingOptions& polling) {
  auto url = cameraLicenseURL(cam);
  if (!url) return common::Fail(url.error());
  auto body = fetchCameraData(ctx, client, *url, "application/xml", cam, polling.maxListBytes);
  if (!body) return common::Fail(body.error());
  auto& log = logging::Log();
  log.Debugf("camera license plate response received (position={}, slot={}, bytes={})", cam.Position, cam.Slot,
             body->size());
  auto events = decodeLicensePlateXML(*body);
  if (!events) return common::Fail(common::Error::Wrap("decode license plate xml", events.error()));
  if (events->empty()) {
    log.Infof("camera license plate response empty (position={}, slot={})", cam.Position, cam.Slot);
    return std::vector<LPRCandidate>{};
  }
  return licensePlateCandidates(*events, baseTime, windowStart, windowEnd, cameraLabel(cam), *url, serviceId,
                                polling.validation);
}

LPRCandidateRecorder newLicensePlateRecorder(const std::string& serviceId, const std::string& label) {
  // serviceId and label are captured by value, so the recorder stays usable after the caller's
  // strings are gone. It runs on the thread that calls it: the sequence's own for the first check,
  // the poller's afterwards.
  return [serviceId, label](const std::vector<LPRCandidate>& batch) -> common::Status {
    store::LPREvents events("lpr_events");
    if (auto st = events.CreateIfNotExists(); !st) return st;
    // Read once, so the readings of a batch share one first-seen time.
    auto seen = common::Now();
    for (const auto& c : batch) {
      store::LPREvent e;
      e.EventKey = c.eventKey;
      e.ServiceID = serviceId;
      e.CameraKey = c.label;
      e.EventTimestamp = c.eventTime;
      e.LicensePlate = c.plate;
      e.NormalizedLicensePlate = c.normalized;
      e.FirstSeenAt = seen;
      // The first failed insert ends the batch, and the matcher is then not woken.
      if (auto st = events.InsertIfAbsent(e); !st) return st;
    }
    logging::Log().Debugf("camera license plate candidate batch processed (serviceId={}, camera={}, candidateCount={})",
                          serviceId, label, batch.size());
    // Comes after the inserts, so the matcher finds the new rows when it wakes.
    plates::TriggerLicensePlateMatcher();
    return common::Ok();
  };
}

// Polls until the deadline and collects over the rounds. A failed request is logged and tried
// again after the pause, but a failing recorder or an unusable URL ends the loop with an error.
// Whatever was collected so far is returned in either case.
PlateOutcome pollLicensePlateWithRecorder(const common::ContextPtr& ctx, const common::http::Client& client,
                                          common::SysTime baseTime, common::SysTime windowStart,
                                          common::SysTime deadline, const configs::CameraConfig& cam,
                                          const std::string& serviceId, const LPRCandidateRecorder& recorder,
                                          const PlatePollingOptions& polling) {
  auto& log = logging::Log();
  std::map<std::string, LPRCandidate> collected;
  for (;;) {
    // Tested before each request, so none is started past the deadline. With 12 s left, a 5 s
    // pause and quick answers, requests go out at about 0, 5 and 10 s; the last pause is cut to 2
    // s and this test ends the loop.
    if (common::Now() >= deadline) {
      log.Infof("camera license plate polling ended with no match (position={}, slot={})", cam.Position, cam.Slot);
      return {bestOf(collected), std::nullopt};
    }
    auto url = cameraLicenseURL(cam);
    if (!url) return {bestOf(collected), url.error()};
    log.Infof("camera license plate request started (position={}, slot={}, url={})", cam.Position, cam.Slot,
              common::http::RedactURL(*url));
    auto cands = fetchLicensePlateCandidates(ctx, client, cam, serviceId, baseTime, windowStart, deadline, polling);
    if (cands) {
      collect(collected, *cands);
      // The recorder is optional; an empty std::function would throw if called. A batch may repeat
      // readings from earlier polls, which the store's insert-if-absent leaves unchanged.
      if (recorder && !cands->empty()) {
        if (auto st = recorder(*cands); !st) return {bestOf(collected), st.error()};
      }
      if (cands->empty()) {
        log.Infof("camera license plate response had no match (position={}, slot={})", cam.Position, cam.Slot);
      }
    } else {
      log.Warnf("camera license plate request failed (position={}, slot={}): {}", cam.Position, cam.Slot,
                cands.error().Text());
    }
    auto left = deadline - common::Now();
    auto pause = std::min<std::chrono::nanoseconds>(left, polling.pollPause);
    // A slow request can run past the deadline and make the rest negative.
    if (pause < 0ns) pause = 0ns;
    if (!ctx->WaitFor(pause)) {
      // Running out of time is the normal end and carries no error. A cancelled context, such as
      // at shutdown of the caller, is reported as one.
      if (ctx->DeadlineExceeded()) return {bestOf(collected), std::nullopt};
      return {bestOf(collected), common::Error("context canceled")};
    }
  }
}

namespace {

// What the local status view shows of a camera's zoom.
void noteZoom(const std::string& serviceId, const configs::CameraConfig& cam, const std::string& text) {
  common::metrics::Note("camera", serviceId + "/" + cameraLabel(cam), {{"zoom", text}});
}

}  // namespace

// Returns the best reading from the first check and the polling together. Zoom trouble is logged
// and does not become an error; the errors returned come from the recorder or from the poller.
PlateOutcome waitForLicensePlateWithRecorder(const common::ContextPtr& ctx,
                                             std::shared_ptr<const common::http::Client> client,
                                             const configs::CameraConfig& cam, const std::string& serviceId,
                                             common::SysTime baseTime, double zoom,
                                             std::chrono::nanoseconds windowBefore,
                                             std::chrono::nanoseconds windowAfter,
                                             const LPRCandidateRecorder& recorder, const PlatePollingOptions& polling,
                                             const OpticsOptions& optics) {
  // Nothing to do is an empty outcome without an error.
  if (!cam.LicenseOn || !cameraLicenseURL(cam)) return {};
  auto& log = logging::Log();
  std::map<std::string, LPRCandidate> collected;

  // Looks for a plate that was read before the weighing, at the zoom the camera has now. A failed
  // request is tolerable when polling follows, because the poller's window starts at the same
  // point and covers this span again.
  if (windowBefore > 0ns) {
    auto cands = fetchLicensePlateCandidates(ctx, *client, cam, serviceId, baseTime, baseTime - windowBefore, baseTime,
                                             polling);
    if (!cands) {
      log.Warnf("camera license plate initial check failed (position={}, slot={}): {}", cam.Position, cam.Slot,
                cands.error().Text());
    } else {
      collect(collected, *cands);
      if (recorder && !cands->empty()) {
        if (auto st = recorder(*cands); !st) return {bestOf(collected), st.error()};
      }
    }
  }
  if (windowAfter <= 0ns) return {bestOf(collected), std::nullopt};
  common::SysTime deadline = baseTime + windowAfter;
  auto left = deadline - common::Now();
  // The deadline counts from baseTime, not from now. If windowAfter is 20 s and the sequence
  // starts 25 s after the weighing, 5 s are already overdue and the result of the first check is
  // final.
  if (left <= 0ns) return {bestOf(collected), std::nullopt};

  auto pollCtx = common::Context::WithTimeout(ctx, std::chrono::duration_cast<common::Context::Clock::duration>(left));
  std::promise<PlateOutcome> outcome;
  auto result = outcome.get_future();
  common::SysTime windowStart = baseTime - windowBefore;
  // The lambda refers to locals and parameters of this function, so the thread must be joined
  // before the function returns. An early return between here and the join would also destroy a
  // joinable std::thread, which terminates the process.
  std::thread poller([&, pollCtx, client] {
    logging::RunTask("license plate polling", [&] {
      log.Infof("camera license plate polling started (position={}, slot={})", cam.Position, cam.Slot);
      outcome.set_value(pollLicensePlateWithRecorder(pollCtx, *client, baseTime, windowStart, deadline, cam, serviceId,
                                                     recorder, polling));
    });
  });

  // Zoom override. Set, settle and restore run on request contexts of their own: the
  // polling context has ended by the time the zoom is restored.
  bool overridden = false;
  // Created unlocked, since it is needed only when a zoom is really overridden. Two branches below
  // can take it, so later code asks owns_lock() instead of assuming a state.
  std::unique_lock<std::mutex> opticsLock(opticsPollingMu(), std::defer_lock);
  OpticsCacheEntry previous;
  if (zoom > 0) {
    // The previous zoom is read before the optics lock is taken: a camera that does not
    // answer must not hold up every other camera's override.
    bool havePrevious = false;
    if (auto [cached, found] = getCachedOptics(cam); found) {
      previous = cached;
      havePrevious = true;
      log.Infof("camera optics cached magnification (position={}, slot={}, original={:.4f})", cam.Position, cam.Slot,
                previous.Magnification);
    } else {
      // Taken before the read and compared after it. The flag alone misses an override that begins
      // and ends during the read: it is false both times, but the count has gone from, say, 3 to
      // 4.
      const auto begun = overridesBegun.load();
      const bool running = overrideRunning.load();
      auto st = getOpticsState(*client, cam, optics);
      if (st && (running || overrideRunning.load() || overridesBegun.load() != begun)) {
        // Another camera record may name this same camera and had it zoomed while we read:
        // read once more when no override runs, so the cache keeps the normal zoom.
        opticsLock.lock();
        st = getOpticsState(*client, cam, optics);
        // On success the lock is kept, so no other override can slip in between this reading and
        // the set below. On failure it is released, because there will be no override and the wait
        // for the poller may be long.
        if (!st) opticsLock.unlock();
      }
      // Without a known normal zoom there would be nothing to restore, so the zoom is left alone
      // and polling goes on as it is.
      if (!st) {
        log.Warnf("camera optics get failed (position={}, slot={}): {}", cam.Position, cam.Slot, st.error().Text());
      } else {
        cacheOptics(cam, st->OpticsID, st->Magnification);
        previous = OpticsCacheEntry{st->OpticsID, st->Magnification, common::Now()};
        havePrevious = true;
        log.Infof("camera optics original magnification (position={}, slot={}, original={:.4f})", cam.Position,
                  cam.Slot, previous.Magnification);
      }
    }
    if (havePrevious) {
      // Waits for another camera's override to finish, up to its restore. This camera's poller is
      // already running meanwhile, so the wait uses up part of the polling window.
      if (!opticsLock.owns_lock()) opticsLock.lock();
      ++overridesBegun;
      overrideRunning = true;
      log.Infof("camera optics polling paused (position={}, slot={})", cam.Position, cam.Slot);
      if (auto st = setMagnification(*client, cam, previous.OpticsID, zoom, optics); !st) {
        log.Warnf("camera optics set failed (position={}, slot={}, magnification={:.4f}): {}", cam.Position, cam.Slot,
                  zoom, st.error().Text());
      } else {
        waitForMagnificationSettled(*client, cam, previous.OpticsID, optics);
        // Tells the end of the function that a restore is due. The lock is tracked separately,
        // because it is also held when the set has failed.
        overridden = true;
        noteZoom(serviceId, cam, fmt::format("{:.4f} for plates (normal {:.4f})", zoom, previous.Magnification));
      }
    }
  }

  // The sequence always waits for the poller's own outcome, also past the deadline.
  PlateOutcome polled = result.get();
  // The future is ready as soon as the outcome is set, slightly before the thread ends; the join
  // covers that gap.
  poller.join();
  std::optional<common::Error> err;
  // With an error the poller's best reading is not merged, and the returned candidate comes from
  // the first check. Readings that the poller has already recorded stay in the store.
  if (polled.err) {
    err = polled.err;
  } else if (!polled.best.plate.empty()) {
    collected[polled.best.eventKey] = polled.best;
  }

  // Runs while the optics lock is still held, so the periodic refresh cannot read the raised zoom
  // in the meantime and cache it as the normal one.
  if (overridden) {
    if (auto st = setMagnification(*client, cam, previous.OpticsID, previous.Magnification, optics); !st) {
      log.Errorf("camera optics restore failed (position={}, slot={}, original={:.4f}): {}", cam.Position, cam.Slot,
                 previous.Magnification, st.error().Text());
      noteZoom(serviceId, cam, "restore failed: " + st.error().Text());
    } else {
      log.Infof("camera optics restore succeeded (position={}, slot={}, original={:.4f})", cam.Position, cam.Slot,
                previous.Magnification);
      noteZoom(serviceId, cam, fmt::format("{:.4f} (restored)", previous.Magnification));
    }
  }
  if (opticsLock.owns_lock()) {
    // Cleared before the unlock. The other way round, the next holder could set the flag first and
    // have it wiped here while its override runs.
    overrideRunning = false;
    opticsLock.unlock();
    log.Infof("camera optics polling resumed (position={}, slot={})", cam.Position, cam.Slot);
  }
  pollCtx->Cancel();
  return {bestOf(collected), err};
}

// Runs one sequence per physical camera at a time, and reports success when plate reading is
// switched off or no plate was found.
common::Status captureLicensePlateSequence(const common::ContextPtr& ctx,
                                           std::shared_ptr<const common::http::Client> client,
                                           const configs::CameraConfig& cam, const std::string& serviceId,
                                           common::SysTime baseTime, std::chrono::nanoseconds windowBefore,
                                           std::chrono::nanoseconds windowAfter, const PlatePollingOptions& polling,
                                           const OpticsOptions& optics) {
  if (!cam.LicenseOn) return common::Ok();
  auto lock = cameraLock(cam);
  // Held for the whole sequence, so a second weighing on the same camera waits here. Its baseTime
  // stays as given, so the wait shortens the time it has left for polling.
  std::lock_guard held(*lock);
  double zoom = cameraMagnification(cam);
  std::string label = cameraLabel(cam);
  logging::Log().Infof("camera license plate sequence started (label={}, configMagnification={:.4f})", label, zoom);
  auto recorder = newLicensePlateRecorder(serviceId, label);
  auto out = waitForLicensePlateWithRecorder(ctx, std::move(client), cam, serviceId, baseTime, zoom, windowBefore,
                                             windowAfter, recorder, polling, optics);
  // The best candidate is not used here: plates leave this path through the recorder, and only the
  // error decides the status.
  if (out.err) return common::Fail(*out.err);
  logging::Log().Infof("camera license plate sequence finished (label={})", label);
  return common::Ok();
}

}  // namespace cameras
