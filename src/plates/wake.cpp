/*
 * Keeps a process-wide wake-up queue, built on first use.
 */
#include "plates/wake.h"

namespace plates {

common::WakeQueue& licensePlateMatcherCh() {
  static common::WakeQueue q;
  return q;
}

void TriggerLicensePlateMatcher() { licensePlateMatcherCh().Signal(); }

}  // namespace plates
