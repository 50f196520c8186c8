#pragma once
// The uploader's wake-up queue (capacity 1). Trigger is safe from any thread and does nothing
// until the uploader has been started.
#include "common/wake_queue.h"

namespace upload {

common::WakeQueue& UploadWakeups();
void MarkTriggerStarted(bool started);
void Trigger();

}  // namespace upload
