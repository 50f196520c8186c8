// The plate event list decoder and the candidate filter on arbitrary bytes: an event list or an
// error, never a crash, a hang or a read out of bounds.
#include <cstddef>
#include <cstdint>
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
  cameras::licensePlateCandidates(*events, base, base - 300s, base + 60s, "entry-slot1",
                                  "http://cam/local/fflprapp/events.cgi", "scale-1");
  return 0;
}
