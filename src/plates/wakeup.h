#pragma once
// The matcher's wake-up queue (capacity 1): every wake-up of the plate matcher goes through it.
#include "common/wake_queue.h"

namespace plates {

common::WakeQueue& MatcherWakeups();
// Never waits; a wake-up while one is pending is dropped.
void TriggerLicensePlateMatcher();

}  // namespace plates
