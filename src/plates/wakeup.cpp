/*
 * Gives waiters and the trigger the same queue, created on first call.
 */
#include "plates/wakeup.h"

namespace plates {

common::WakeQueue& MatcherWakeups() {
  static common::WakeQueue q;
  return q;
}

void TriggerLicensePlateMatcher() { MatcherWakeups().Signal(); }

}  // namespace plates
