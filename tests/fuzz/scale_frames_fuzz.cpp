// Frame parsers of the TCP scale drivers on arbitrary bytes: they must answer with a reading or
// an error, never crash, hang or read out of bounds. A reading the driver accepts as a
// measurement has a finite weight (1e306 t is infinite in kg: no answer or row may carry it).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "logging/log.h"
#include "scales/numbers.h"
#include "scales/rhewa/rhewa.h"
#include "scales/rlws/rlws.h"
#include "scales/systec_toledo/systec_toledo.h"
#include "scales/tcp.h"
#include "scales/units.h"
#include "support/quiet_log.h"

namespace {

// A measurement the driver accepts carries a finite weight, and so does the answer's text.
void checkMeasure(const scales::Service& driver, const scales::Reading& reading) {
  auto m = driver.Measure(reading);
  if (m && (!std::isfinite(m->weight) || !std::isfinite(scales::WeightAsSent(*m)))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::QuietLog();  // the debug lines format the input too
  static const scales::rhewa::ScaleService rhewaDriver{configs::Rhewa{}};
  static const scales::systec_toledo::ScaleService systecDriver{configs::SystecToledo{}};
  static const scales::rlws::ScaleService rlwsDriver{configs::RLWS{}};
  const std::string frame(reinterpret_cast<const char*>(data), size);

  // Each reading as the driver's RequestValue hands it on: in kg where the unit is known.
  scales::rhewa::ScaleSchema rhewa;
  if (auto r = rhewa.parseScale(frame)) {
    auto [value, unit] = scales::ConvertToSIUnitStrict(r->Weight_gross, r->Unit);
    r->Weight_gross = value;
    r->Unit = unit;
    checkMeasure(rhewaDriver, *r);
  }

  scales::systec_toledo::ScaleSchema systec;
  if (auto r = systec.parseScale(frame)) checkMeasure(systecDriver, *r);

  scales::rlws::Scale_Type_RLWS reading;
  scales::TCP tcp;
  tcp.FrameContent = frame;
  if (tcp.ParseTo(reading)) {
    auto [value, unit] = scales::ConvertToSIUnit(reading.Weight, reading.Unit);
    reading.Weight = value;
    reading.Unit = unit;
    checkMeasure(rlwsDriver, reading);
  }
  (void)scales::ParseInt(scales::TrimSpace(frame));
  (void)scales::QuoteFrame(frame);
  return 0;
}
