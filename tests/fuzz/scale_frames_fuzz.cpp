// Frame parsers of the TCP scale drivers on arbitrary bytes: they must answer with a reading or
// an error, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/rhewa/rhewa.h"
#include "scales/rlws/rlws.h"
#include "scales/systec_toledo/systec_toledo.h"
#include "scales/tcp.h"
#include "scales/units.h"
#include "support/quiet_log.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::QuietLog();  // the debug lines format the input too
  const std::string frame(reinterpret_cast<const char*>(data), size);

  scales::rhewa::ScaleSchema rhewa;
  if (auto r = rhewa.parseScale(frame)) {
    (void)scales::ConvertToSIUnitStrict(r->Weight_gross, r->Unit);
  }

  scales::systec_toledo::ScaleSchema systec;
  (void)systec.parseScale(frame);

  scales::rlws::Scale_Type_RLWS reading;
  scales::TCP tcp;
  tcp.FrameContent = frame;
  if (tcp.ParseTo(reading)) {
    (void)scales::ConvertToSIUnit(reading.Weight, reading.Unit);
  }
  (void)scales::ParseInt(scales::TrimSpace(frame));
  (void)scales::QuoteFrame(frame);
  return 0;
}
