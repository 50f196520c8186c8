/*
 * Follows a license plate reading from the camera's XML list to a stored event, together with the
 * zoom override that accompanies it. The first tests feed text and candidates straight to the
 * decoder, the key hash, the window filter and the tie-break. The sequence tests run
 * captureLicensePlateSequence through Run on its own thread against fake cameras, then judge it by
 * the rows in lpr_events, the requests in the hit log and the order of log lines. The zoom cache,
 * the optics lock and the matcher wake-up are shared between tests, so SetUp drains the wake-up,
 * and tests seed the cache where the read of the normal zoom should be skipped.
 */
#include "cameras/plate_polling.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "cameras/camera.h"
#include "cameras/digest.h"
#include "cameras/optics.h"
#include "cameras_plates/camera_fake.h"
#include "cameras_plates/fixture.h"
#include "configs/global_config.h"
#include "plates/wakeup.h"

namespace {

using namespace camtest;
using cameras::LPRCandidate;
using cameras::LPREventXML;
using common::SysTime;

// Field text comes back untrimmed, as " 12 " shows; blanks are dealt with later, when candidates
// are built.
TEST(PlateXML, Decoding) {
  struct Case {
    const char* name;
    std::string doc;
    std::string wantErr;  // empty: decodes
    std::vector<LPREventXML> want;
  };
  // Events count just below the root, so the one inside <other> is skipped. In the second row the
  // prefix is ignored, TS 2 replaces TS 1, and text inside the nested <b> is left out. The UTF-16
  // row passes its length of 8 explicitly because the literal contains zero bytes, which would
  // otherwise end the string after "<".
  const std::vector<Case> cases = {
      {"events of any root, other elements ignored",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><list><event a=\"1\"><TS> 12 </TS><LPR_UTF8>AB 1</LPR_UTF8>"
       "<COUNTRY>DE</COUNTRY><THRESHOLD>80</THRESHOLD><X>y</X></event><other><event><TS>1</TS></event></other>"
       "<event><TS>13</TS></event></list>",
       "",
       {{" 12 ", "AB 1", "80", "DE"}, {"13", "", "", ""}}},
      {"prefixes, CDATA, predefined and numeric references, last repeat wins",
       "<r xmlns:p=\"urn:x\"><p:event><p:TS>1</p:TS><TS>2</TS><LPR_UTF8><![CDATA[M&Ü]]>&amp;&#65;&#x42;<b>no</b></LPR_UTF8>"
       "</p:event></r>",
       "",
       {{"2", "M&Ü&AB", "", ""}}},
      {"no events", "<events/>", "", {}},
      {"declared Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", "encoding \"ISO-8859-1\" is not supported", {}},
      {"entity from the DTD is never expanded",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r><event><TS>1</TS><LPR_UTF8>&x;</LPR_UTF8></event></r>",
       "invalid character entity &x;", {}},
      {"bare ampersand", "<r><event><TS>1&2</TS></event></r>", "invalid character entity", {}},
      {"broken UTF-8", "<r><event><LPR_UTF8>\xC3(</LPR_UTF8></event></r>", "invalid UTF-8", {}},
      {"control character", std::string("<r><event><LPR_UTF8>A\x01</LPR_UTF8></event></r>"), "illegal character", {}},
      {"UTF-16", std::string("<\0r\0/\0>\0", 8), "illegal character", {}},
      {"not closed", "<r><event>", "", {}},
      {"empty", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = cameras::decodeLicensePlateXML(c.doc);
    // An empty wantErr normally means success. The two rows picked out by name must fail as well,
    // but with no particular text expected.
    bool wantFail = !c.wantErr.empty() || std::string(c.name) == "not closed" || std::string(c.name) == "empty";
    if (wantFail) {
      ASSERT_FALSE(got);
      // Searching for an empty string matches at position 0, so those two rows accept any error
      // text.
      EXPECT_NE(got.error().Text().find(c.wantErr), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].TS, c.want[i].TS);
      EXPECT_EQ((*got)[i].LPR_UTF8, c.want[i].LPR_UTF8);
      EXPECT_EQ((*got)[i].THRESHOLD, c.want[i].THRESHOLD);
      EXPECT_EQ((*got)[i].COUNTRY, c.want[i].COUNTRY);
    }
  }
}

// The hashed parts are service, list URL, timestamp and normalized plate, in that order. Simply
// joined, the two keys compared last would both be built from "abc1X" and would collide.
TEST(PlateCandidates, EventKeyIsSHA256OfTheZeroSeparatedParts) {
  EXPECT_EQ(cameras::licensePlateEventKey("scale-1", "http://cam/local/fflprapp/events.cgi", "1714564800500000", "BAB123"),
            "cfc896a1c2df30bc2a97f8271e9bc37fd0996ac6f6bd3e8f144627b4cccf34dd");
  // The separators keep shifted boundaries apart.
  EXPECT_NE(cameras::licensePlateEventKey("a", "bc", "1", "X"), cameras::licensePlateEventKey("ab", "c", "1", "X"));
}

// Builds one event per row and passes them all in a single call, so a bad timestamp must drop its
// own event without disturbing the others.
TEST(PlateCandidates, WindowAndTimes) {
  const SysTime base = common::FromUTC(2024, 5, 1, 12, 0, 0, 500000000);  // TS 1714564800500000
  // In microseconds the window runs from 1714564500500000 to 1714564860500000, and both ends
  // belong to it.
  const SysTime start = base - 300s, end = base + 60s;
  const std::string url = "http://cam/local/fflprapp/events.cgi";
  struct Case {
    std::string ts;
    std::string plate;
    bool kept;
  };
  // A timestamp may have blanks around it and a plus sign, but must otherwise be a decimal
  // integer. The largest and smallest 64-bit values parse and are then refused for their range,
  // while the row of twenty nines does not fit 64 bits at all.
  const std::vector<Case> cases = {
      {"1714564800500000", "B-AB 123", true},
      {" 1714564500500000 ", "K AB 1", true},   // exactly the window start, blanks around
      {"1714564860500000", "K AB 2", true},     // exactly the window end
      {"1714564500499999", "X3", false},    // a microsecond before
      {"1714564860500001", "X4", false},    // a microsecond after
      {"+1714564800500000", "K AB 5", true},
      {"", "X6", false},
      {"1714564800500000", "", false},
      {"1714564800.5", "X7", false},
      {"0x10", "X8", false},
      {"9223372036854775807", "X9", false},   // beyond what the clock holds
      {"-9223372036854775808", "X10", false},
      {"99999999999999999999", "X11", false},
      {"1714564800500000", "   ", false},     // rejected by validation
  };
  std::vector<LPREventXML> events;
  for (const auto& c : cases) events.push_back({c.ts, c.plate, "80", " DE "});
  auto got = cameras::licensePlateCandidates(events, base, start, end, "entry-slot2", url, "scale-1");
  std::vector<std::string> plates;
  for (const auto& c : got) plates.push_back(c.plate);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.kept) want.push_back(c.plate);
  }
  // Comparing the lists in order also shows that candidates keep the order of the events and are
  // not sorted by distance.
  EXPECT_EQ(plates, want);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(common::FormatRFC3339Nano(got[0].eventTime), "2024-05-01T12:00:00.5Z");
  EXPECT_EQ(got[0].diff, 0ns);
  EXPECT_EQ(got[0].label, "entry-slot2");
  // The same hash as in the key test, where the plate was given as "BAB123". So "B-AB 123" is
  // normalized before it is hashed.
  EXPECT_EQ(got[0].eventKey, "cfc896a1c2df30bc2a97f8271e9bc37fd0996ac6f6bd3e8f144627b4cccf34dd");
  // The reading lies 300 s before the base time, yet the difference is positive: diff is a
  // distance without direction.
  EXPECT_EQ(got[1].diff, 300s);
  // The key uses the timestamp without the blanks it had in the list, so white space from the
  // camera does not turn one reading into two events.
  EXPECT_EQ(got[1].eventKey, cameras::licensePlateEventKey("scale-1", url, "1714564500500000", got[1].normalized));
}

// Invalid bytes become the replacement character and Unicode white space is cut at both ends, so
// any text that reaches a candidate is valid UTF-8.
TEST(PlateCandidates, PlateTextIsTrimmedAndValidUTF8) {
  const SysTime base = common::FromUTC(2024, 5, 1, 12, 0, 0, 500000000);
  const std::string ts = "1714564800500000";
  struct Case {
    std::string raw, want;
  };
  const std::string kReplacement = "\xEF\xBF\xBD";
  // Literals such as "\x80" "AB 1" are split because a hex escape takes in all hex digits that
  // follow, and A and B are hex digits. In the third row the no-break space stays, since the
  // replaced byte after it means it is no longer at the end. The overlong form yields one
  // replacement for each of its two bytes, the cut-off sequence just one.
  const std::vector<Case> cases = {
      {"\xE2\x80\x83 b-ab 123\xC2\xA0\n", "b-ab 123"},  // Unicode spaces around
      {"\x80" "AB 1", kReplacement + "AB 1"},               // a stray continuation byte first
      {"AB 1\xC2\xA0\x80", "AB 1\xC2\xA0" + kReplacement},  // ... and last, after a space
      {"AB 1\xC3", "AB 1" + kReplacement},                  // a sequence cut short
      {"\xC0\xAF" "AB", kReplacement + kReplacement + "AB"},  // an overlong form
  };
  plates::licensePlateValidationConfig off;
  off.enabled = false;  // the text as read reaches the candidate
  for (const auto& c : cases) {
    // Start and end are both the base time. The window is a single instant, which still admits the
    // event because the bounds are inclusive.
    auto got = cameras::licensePlateCandidates({{ts, c.raw, "", ""}}, base, base, base, "l", "u", "s", off);
    ASSERT_EQ(got.size(), 1u) << c.raw;
    EXPECT_EQ(got[0].plate, c.want) << c.raw;
    // With validation off the plate is not normalized, so both fields hold the same text, hyphen
    // and lower case included.
    EXPECT_EQ(got[0].normalized, c.want) << c.raw;
  }
  // Validated, a replaced byte is an invalid character.
  EXPECT_TRUE(cameras::licensePlateCandidates({{ts, "\x80" "B AB 123", "", ""}}, base, base, base, "l", "u", "s").empty());
  // The counterpart to the replaced byte: a leading no-break space is trimmed away, and what
  // remains passes validation.
  EXPECT_EQ(cameras::licensePlateCandidates({{ts, "\xC2\xA0" "B AB 123", "", ""}}, base, base, base, "l", "u", "s").size(),
            1u);
}

// Candidates are ranked by distance, then by earlier event time, then by lower label, and a full
// tie keeps list order. An empty list gives a candidate with an empty plate.
TEST(PlateCandidates, Best) {
  const SysTime t = common::FromUTC(2024, 5, 1, 12, 0, 0);
  // Distance and time are set independently here, which lets a row make one equal while the other
  // differs.
  auto cand = [&](const char* plate, int diffS, int timeS, const char* label) {
    LPRCandidate c;
    c.plate = plate;
    c.diff = std::chrono::seconds(diffS);
    c.eventTime = t + std::chrono::seconds(timeS);
    c.label = label;
    return c;
  };
  struct Case {
    std::vector<LPRCandidate> list;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{cand("A", 5, 5, "b"), cand("B", 3, 3, "b")}, "B"},
      {{cand("A", 3, 2, "a"), cand("B", 3, 1, "b")}, "B"},  // equal distance: the earlier reading
      {{cand("A", 3, 1, "b"), cand("B", 3, 1, "a")}, "B"},  // and then the lower label
      {{cand("A", 3, 1, "a"), cand("B", 3, 1, "a")}, "A"},  // full tie: the first stays
  };
  for (const auto& c : cases) EXPECT_EQ(cameras::bestLicensePlateCandidateFromSlice(c.list).plate, c.want);
}

// Adds to the camera fixture a shared client, a direct view of the stored events and a way to run
// a sequence in the background.
class PlateSequenceTest : public CameraTest {
 protected:
  void SetUp() override {
    CameraTest::SetUp();
    // Otherwise a signal left by an earlier test could satisfy the Pending check although nothing
    // was stored here.
    plates::MatcherWakeups().WaitFor(nullptr, 0ms);  // drop a pending wake-up
  }

  // Hides the client_ of the base fixture, because captureLicensePlateSequence is handed a shared
  // pointer.
  std::shared_ptr<const common::http::Client> client_ = std::make_shared<common::http::Client>();

  // Reads the table with plain SQL, so the check does not depend on the code that wrote it.
  // Ordering by time makes row 0 the earliest reading.
  storetest::Rows Events() {
    return storetest::RawQuery(DBPath(),
                               "SELECT LicensePlate, NormalizedLicensePlate, ServiceID, CameraKey, EventKey FROM lpr_events "
                               "ORDER BY EventTimestamp");
  }

  // The sequence as the capture's plate task runs it, on its own thread.
  std::future<common::Status> Run(const configs::CameraConfig& cam, SysTime base, std::chrono::milliseconds before,
                                  std::chrono::milliseconds after, const std::string& service = "scale-1") {
    // The camera, service name and both option sets are copied on the calling thread, so options
    // must be changed before Run is called. client_ is still reached through this. The future from
    // std::async blocks in its destructor, so a test that returns early still waits for its
    // sequence before the fixture goes away.
    return std::async(std::launch::async, [=, this, optics = optics_, polling = polling_] {
      return cameras::captureLicensePlateSequence(common::Context::Background(), client_, cam, service, base, before,
                                                  after, polling, optics);
    });
  }
};

// Covers a whole successful run, from the first read of the zoom to its restoration, with readings
// on both sides of each window edge.
TEST_F(PlateSequenceTest, StoresWindowReadingsZoomsInAndRestoresAfterTheDeadline) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("Süd"), 3);
  SysTime base = common::Now();
  // The window runs from 2 s before the base to 600 ms after it. Readings at -1 s and +300 ms fall
  // inside, those at -3 s and +2 s outside, and the others have an unusable time or a blank plate.
  auto before = 2000ms, after = 600ms;
  {
    auto lk = cam.Lock();
    cam.magnification = 1.25;
    cam.opticsId = "7";
    cam.movingReadsAfterSet = 2;
    cam.eventsXML = EventsXML({{Micros(base - 1s), "hh-ab 12"},
                               {Micros(base + 300ms), "B XY 9"},
                               {Micros(base - 3s), "OLD 1"},
                               {Micros(base + 2s), "LATE 1"},
                               {"soon", "BAD 1"},
                               {"9223372036854775807", "HUGE 1"},
                               {Micros(base), "  "}});
  }
  auto status = Run(cfg, base, before, after).get();
  ASSERT_TRUE(status) << status.error().Text();
  // Derived from the base time, not from when the run started, since that is what the sequence
  // measures its window from.
  SysTime deadline = base + after;

  auto label = cameras::cameraLabel(cfg);
  auto url = *cameras::cameraLicenseURL(cfg);
  auto rows = Events();
  ASSERT_EQ(rows.size(), 2u);
  // The plate is stored both as read and normalized, "hh-ab 12" and "HHAB12", and the event key is
  // built from the normalized form.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"hh-ab 12", "HHAB12", "scale-1", label,
                                               cameras::licensePlateEventKey("scale-1", url, Micros(base - 1s), "HHAB12")}));
  EXPECT_EQ(rows[1][0], "B XY 9");
  EXPECT_EQ(rows[1][3], label);
  // Storing a reading must also signal the matcher, or a new plate would sit in the table without
  // anyone being told.
  EXPECT_TRUE(plates::MatcherWakeups().Pending());

  // Polled up to the deadline, the same readings each time, stored once.
  auto polls = hits_->Of("c", "events");
  EXPECT_GE(polls.size(), 2u);

  // Optics: read the normal zoom, set ours, wait for rest, restore after the deadline.
  auto optics = hits_->All();
  std::vector<Hit> o;
  for (auto& h : optics) {
    // Plate polls run alongside the zoom calls, so they are filtered out before positions in the
    // list mean anything.
    if (h.method != "events") o.push_back(h);
  }
  ASSERT_GE(o.size(), 4u);
  EXPECT_EQ(o.front().method, "getOptics");
  EXPECT_EQ(o[1].method, "setMagnification");
  EXPECT_EQ(o[1].magnification, 3);
  EXPECT_EQ(o[1].opticsId, "7");
  EXPECT_EQ(o.back().method, "setMagnification");
  EXPECT_EQ(o.back().magnification, 1.25);
  // Restoring sooner would take the plate out of close view while readings are still being
  // collected.
  EXPECT_GE(o.back().at, deadline);
  // Three requests are not settle reads: the first read, the set and the restore.
  EXPECT_GE(o.size() - 3, 3u);  // settle reads: moving twice, then at rest
  // The cache must hold the normal zoom and not the override of 3, since later sequences restore
  // whatever it contains.
  EXPECT_EQ(cameras::getCachedOptics(cfg).first.Magnification, 1.25);

  for (auto line : {fmt::format("camera license plate sequence started (label={}, configMagnification=3.0000)", label),
                    fmt::format("camera optics original magnification (position={}, slot=1, original=1.2500)", cfg.Position),
                    fmt::format("camera optics polling paused (position={}, slot=1)", cfg.Position),
                    fmt::format("camera optics restore succeeded (position={}, slot=1, original=1.2500)", cfg.Position),
                    fmt::format("camera optics polling resumed (position={}, slot=1)", cfg.Position),
                    fmt::format("camera license plate sequence finished (label={})", label)}) {
    EXPECT_TRUE(logs_->Has(line)) << line;
  }
  EXPECT_TRUE(logs_->Has("reason=empty"));
  // Resuming first would let a background refresh store the override as the normal zoom.
  EXPECT_LT(logs_->Index("camera optics restore succeeded"), logs_->Index("camera optics polling resumed"));
}

TEST_F(PlateSequenceTest, OneCameraZoomedAtATimeAndACacheMissReadsTheNormalZoom) {
  // Two records of one physical camera under different names (two keys, two camera locks):
  // the second must not read and "restore" the zoom the first has set.
  FakeCamera cam("c", hits_);
  FakeCamera other("d", hits_);
  {
    auto lk = cam.Lock();
    cam.magnification = 1;
  }
  auto first = cam.Config(Unique("west"), 4);
  auto second = cam.Config(Unique("alias"), 2);
  auto third = other.Config(Unique("east"), 5);
  SysTime base = common::Now();
  auto a = Run(first, base, 0ms, 700ms);
  // The first sequence must already have changed the zoom, or there would be no altered value for
  // the second to pick up by mistake.
  ASSERT_TRUE(WaitUntil([&] { return hits_->Of("c", "setMagnification").size() == 1; }));
  auto b = Run(second, base, 0ms, 300ms);
  // A different physical camera, which still has to take its turn: overrides are serialized across
  // all cameras, not per device.
  auto c = Run(third, base, 0ms, 300ms);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  ASSERT_TRUE(c.get());

  // Every override (set .. restore) lies wholly before or after every other one.
  std::vector<std::pair<SysTime, SysTime>> spans;
  for (const auto& name : {"c", "d"}) {
    auto sets = hits_->Of(name, "setMagnification");
    // Sets come in pairs, zoom at even positions and restore at odd ones. An odd count would mean
    // a camera was left zoomed.
    ASSERT_EQ(sets.size() % 2, 0u) << name;
    for (size_t i = 0; i < sets.size(); i += 2) spans.emplace_back(sets[i].at, sets[i + 1].at);
  }
  ASSERT_EQ(spans.size(), 3u);
  // Once sorted by start, comparing neighbors is enough to rule out any overlap.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].first, spans[i - 1].second);

  auto sets = hits_->Of("c", "setMagnification");
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[1].magnification, 1);  // first restored
  EXPECT_EQ(sets[3].magnification, 1);  // second restored to the normal zoom, not to 4
  EXPECT_EQ(cameras::getCachedOptics(second).first.Magnification, 1);
}

TEST_F(PlateSequenceTest, CachedZoomSkipsTheReadAndCamerasWithoutZoomLeaveOpticsAlone) {
  FakeCamera cam("c", hits_);
  auto zoomed = cam.Config(Unique("n"), 2);
  // Both the optics id and the normal zoom come from this entry, so the sequence has no need to
  // ask the camera.
  cameras::cacheOptics(zoomed, "5", 1.5);
  SysTime base = common::Now();
  ASSERT_TRUE(Run(zoomed, base, 0ms, 200ms).get());
  auto optics = hits_->Of("c", "setMagnification");
  ASSERT_EQ(optics.size(), 2u);
  EXPECT_EQ(optics[0].opticsId, "5");
  EXPECT_EQ(optics[1].magnification, 1.5);
  std::vector<std::string> methods;
  for (const auto& h : hits_->All()) {
    if (h.method != "events") methods.push_back(h.method);
  }
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.front(), "setMagnification");  // no read before the set
  EXPECT_TRUE(logs_->Has("camera optics cached magnification"));

  // Without a zoom level the sequence runs while the optics lock is held elsewhere.
  auto plain = cam.Config(Unique("p"), 0);
  std::lock_guard held(cameras::opticsPollingMu());
  auto n = hits_->All().size();
  ASSERT_TRUE(Run(plain, common::Now(), 100ms, 200ms).get());
  for (const auto& h : hits_->All()) {
    if (n-- > 0) continue;
    EXPECT_EQ(h.method, "events");
  }
}

// Camera trouble is logged and survived: both runs return success although neither gets a usable
// list.
TEST_F(PlateSequenceTest, FailuresOfTheCamera) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("x"), 2);
  {
    auto lk = cam.Lock();
    cam.eventsStatus = 404;
    cam.opticsStatus = 500;
  }
  SysTime base = common::Now();
  // With a window on both sides, the initial check and the later polls both run, and each logs its
  // failure under its own wording.
  ASSERT_TRUE(Run(cfg, base, 1000ms, 250ms).get());
  EXPECT_TRUE(logs_->Has(fmt::format("camera license plate initial check failed (position={}, slot=1): unexpected status 404",
                                     cfg.Position)));
  EXPECT_TRUE(logs_->Has(fmt::format("camera license plate request failed (position={}, slot=1): unexpected status 404",
                                     cfg.Position)));
  EXPECT_TRUE(logs_->Has(fmt::format("camera optics get failed (position={}, slot=1): unexpected status 500", cfg.Position)));
  // The normal zoom could not be read, so there would be nothing to restore. The sequence
  // therefore neither pauses the refresh nor changes the zoom.
  EXPECT_FALSE(logs_->Has("polling paused"));
  // One request is the initial check, so at least two more came from polling after a failure.
  EXPECT_GE(hits_->Of("c", "events").size(), 3u);  // polling went on
  EXPECT_TRUE(hits_->Of("c", "setMagnification").empty());

  // An undecodable list is a failed poll; a failed set keeps the lock but restores nothing.
  hits_ = std::make_shared<HitLog>();
  FakeCamera bad("b", hits_);
  auto bcfg = bad.Config(Unique("y"), 2);
  // The scripted error answers reads as well as sets. A cached value skips the read, so the
  // failure happens at the set.
  cameras::cacheOptics(bcfg, "1", 1);
  {
    auto lk = bad.Lock();
    bad.eventsXML = "<events><event>";
    bad.opticsAnswer = R"({"error":{"code":3,"message":"busy"}})";
  }
  logs_->Clear();
  ASSERT_TRUE(Run(bcfg, common::Now(), 0ms, 200ms).get());
  EXPECT_TRUE(logs_->Has("camera license plate request failed"));
  EXPECT_TRUE(logs_->Has("decode license plate xml: "));
  EXPECT_TRUE(logs_->Has(fmt::format(
      "camera optics set failed (position={}, slot=1, magnification=2.0000): axis error: busy", bcfg.Position)));
  EXPECT_TRUE(logs_->Has("camera optics polling paused"));
  EXPECT_TRUE(logs_->Has("camera optics polling resumed"));
  // The set was refused, so the camera still has its normal zoom and a restore would be a needless
  // command.
  EXPECT_FALSE(logs_->Has("restore"));
  EXPECT_EQ(hits_->Of("b", "setMagnification").size(), 1u);
}

// Three runs look at the edges of the sequence: no time after the base, a store that fails, and a
// deadline already past.
TEST_F(PlateSequenceTest, WindowsOfZeroAndARecorderFailure) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("z"), 2);
  {
    auto lk = cam.Lock();
    cam.eventsXML = EventsXML({{Micros(common::Now()), "AB 123"}});
  }
  // No window after: the initial check alone, no polling, no zoom.
  ASSERT_TRUE(Run(cfg, common::Now(), 1000ms, 0ms).get());
  // The single request is enough to store the reading, as the row count shows.
  EXPECT_EQ(hits_->Of("c", "events").size(), 1u);
  EXPECT_TRUE(hits_->Of("c", "setMagnification").empty());
  EXPECT_EQ(Events().size(), 1u);

  // A table the recorder cannot use ends the sequence after the initial check.
  hits_ = std::make_shared<HitLog>();
  FakeCamera broken("b", hits_);
  auto bcfg = broken.Config(Unique("w"), 2);
  {
    auto lk = broken.Lock();
    broken.eventsXML = EventsXML({{Micros(common::Now()), "AB 123"}});
  }
  // The replacement table keeps the name but lacks the columns a reading needs, so the database
  // still opens and storing fails.
  storetest::RawQuery(DBPath(), "DROP TABLE lpr_events; CREATE TABLE lpr_events (EventKey TEXT PRIMARY KEY)");
  auto st = Run(bcfg, common::Now(), 1000ms, 500ms).get();
  // Unlike a camera failure, a storage failure is returned to the caller: further polling could
  // not save anything either.
  ASSERT_FALSE(st);
  EXPECT_EQ(hits_->Of("b", "events").size(), 1u);
  EXPECT_TRUE(hits_->Of("b", "setMagnification").empty());
  EXPECT_TRUE(hits_->Of("b", "getOptics").empty());

  // No window before: no initial check; a sequence past its deadline ends at once.
  hits_ = std::make_shared<HitLog>();
  FakeCamera late("l", hits_);
  // The base is 1 s ago and the window lasts 500 ms, so the deadline passed half a second before
  // the start.
  ASSERT_TRUE(Run(late.Config(Unique("v"), 2), common::Now() - 1s, 0ms, 500ms).get());
  EXPECT_TRUE(hits_->All().empty());
}

TEST_F(PlateSequenceTest, ACameraWhoseOpticsHangHoldsUpNoOtherCamerasZoom) {
  // Must come before Run, which copies the options. At 2 s it is shorter than the fake's delay of
  // 2.5 s, so the hung read ends in a time-out.
  optics_.requestTimeout = 2s;
  FakeCamera hung("h", hits_);
  FakeCamera other("o", hits_);
  {
    auto lk = hung.Lock();
    hung.opticsDelay = 2500ms;
  }
  auto hcfg = hung.Config(Unique("hung"), 3);
  auto ocfg = other.Config(Unique("other"), 2);
  auto a = Run(hcfg, common::Now(), 0ms, 500ms);
  // Starts the second sequence when the first one's read has reached the camera and is stuck
  // there.
  ASSERT_TRUE(WaitUntil([&] { return hits_->Of("h", "getOptics").size() == 1; }));
  auto b = Run(ocfg, common::Now(), 0ms, 200ms);
  ASSERT_TRUE(b.get());
  ASSERT_TRUE(a.get());
  // The other camera was zoomed in and back while the first camera's read still hung.
  ASSERT_EQ(hits_->Of("o", "setMagnification").size(), 2u);
  const auto failed = fmt::format("camera optics get failed (position={}, slot=1)", hcfg.Position);
  ASSERT_TRUE(logs_->Has(failed));
  // Positions in the log show the order of events: the other camera's short run is complete before
  // the 2 s time-out is reported. The optics lock can therefore not be held during the read of the
  // normal zoom.
  EXPECT_LT(logs_->Index(fmt::format("camera optics restore succeeded (position={}", ocfg.Position)),
            logs_->Index(failed));
  EXPECT_TRUE(hits_->Of("h", "setMagnification").empty());
}

// Both windows contain the reading at the base time, which also tests that two sequences store it
// once.
TEST_F(PlateSequenceTest, SequencesOfOneCameraWithOverlappingWindowsRunOneAfterTheOther) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("lane"), 2);
  cameras::cacheOptics(cfg, "1", 1);
  SysTime base = common::Now();
  {
    auto lk = cam.Lock();
    cam.eventsXML = EventsXML({{Micros(base), "AB 123"}});
  }
  auto first = Run(cfg, base, 1000ms, 400ms);
  // Waiting for the start line settles which sequence comes first.
  ASSERT_TRUE(WaitUntil([&] { return logs_->Has("camera license plate sequence started"); }));
  // This window ends at base + 1600 ms, the first at base + 400 ms. That leaves about 1.2 s for
  // the second to zoom, poll and restore on its own.
  auto second = Run(cfg, base + 100ms, 1000ms, 1500ms);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());

  // The camera's story in log order: S started, P zoomed, r poll, R restored, F finished.
  std::string story;
  // Lines matching none of the texts add nothing. A good run gives something like "SrPrRFSrPrRF",
  // with the number of polls left open.
  for (const auto& line : logs_->Lines()) {
    for (auto [code, text] : {std::pair{'S', "camera license plate sequence started"},
                              {'P', "camera optics polling paused"},
                              {'r', "camera license plate request started"},
                              {'R', "camera optics restore succeeded"},
                              {'F', "camera license plate sequence finished"}}) {
      if (line.find(text) != std::string::npos) story += code;
    }
  }
  // Each sequence zooms, polls and restores between its own start and end; the second
  // starts only after the first has ended.
  const std::string oneSequence = "S(?=[^F]*P)(?=[^F]*r)(?=[^F]*R)[PrR]*F";
  // The lookaheads demand a P, an r and an R before the next F, in any order. The class [PrR]
  // admits no S, so a second start before the first finish, as in "SrPSrRF", breaks the match.
  EXPECT_TRUE(std::regex_match(story, std::regex(oneSequence + oneSequence))) << story;
  auto sets = hits_->Of("c", "setMagnification");
  ASSERT_EQ(sets.size(), 4u);
  // Sets 1 and 2 are the first restore and the second zoom. Swapped, the second sequence would
  // have zoomed while the first still held the camera.
  EXPECT_EQ(sets[1].magnification, 1);  // restored before the second zoom
  EXPECT_EQ(sets[2].magnification, 2);
  EXPECT_EQ(Events().size(), 1u);  // the reading in both windows is one event
}

TEST_F(PlateSequenceTest, AnEventListLargerThanTheAnswerCapIsRead) {
  FakeCamera cam("c", hits_);
  auto cfg = cam.Config(Unique("busy"), 0);
  SysTime base = common::Now();
  {
    auto lk = cam.Lock();
    // A busy lane's list: far more than the 1 MiB of the other camera answers.
    cam.eventsXML = EventsXML({{Micros(base), "AB 123"}});
    // The padding of 3 << 20 = 3145728 bytes sits in an XML comment ahead of the first event. The
    // list grows without gaining readings, and the decoder must get past all of it to find the
    // plate.
    cam.eventsXML.insert(cam.eventsXML.find("<event>"), "<!--" + std::string(3 << 20, 'x') + "-->");
  }
  // Fresh options instead of the fixture's, so the first fetch runs with the default size limit.
  cameras::PlatePollingOptions polling;
  // Captures by reference, so the limit changed below applies to the second call.
  auto fetch = [&] {
    return cameras::fetchLicensePlateCandidates(common::Context::Background(), *client_, cfg, "s", base, base - 1s,
                                                base + 1s, polling);
  };
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);

  // 1 << 20 is 1 MiB, about a third of the list, so the same answer is now refused.
  polling.maxListBytes = 1 << 20;
  got = fetch();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("exceeds"), std::string::npos) << got.error().Text();
}

}  // namespace
