/*
 * Passes wake-ups to one process-wide queue, gated by an atomic flag.
 */
#include "upload/wakeup.h"

#include <atomic>

namespace upload {
namespace {
std::atomic<bool> g_started{false};
}

common::WakeQueue& UploadWakeups() {
  // Built on the first call; concurrent first calls still construct it once.
  static common::WakeQueue q;
  return q;
}

void MarkTriggerStarted(bool started) { g_started.store(started); }

void Trigger() {
  if (g_started.load()) UploadWakeups().Signal();
}

}  // namespace upload
