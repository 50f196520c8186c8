// The plate event list decoder and the candidate filter on arbitrary bytes: an event list or an
// error, never a crash, a hang or a read out of bounds; every candidate accepted lies inside
// the window and carries its distance to the base time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cameras/plate_polling.h"
#include "logging/log.h"
#include "support/quiet_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::QuietLog();  // the rejection lines format the input too
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto events = cameras::decodeLicensePlateXML(body);
  if (!events) return 0;
  auto base = common::FromUTC(2024, 5, 1, 12, 0, 0);
  using namespace std::chrono_literals;
  const auto from = base - 300s, to = base + 60s;
  for (const auto& c : cameras::licensePlateCandidates(*events, base, from, to, "entry-slot1",
                                                       "http://cam/local/fflprapp/events.cgi", "scale-1")) {
    if (c.eventTime < from || c.eventTime > to) std::abort();
    if (c.diff != (c.eventTime >= base ? c.eventTime - base : base - c.eventTime)) std::abort();
    if (c.normalized.empty() || c.eventKey.empty()) std::abort();
  }
  return 0;
}
