/*
 * Signals one process-wide wake queue, but only while the started flag is set; other triggers are
 * dropped.
 */
#include "upload/trigger.h"

#include <atomic>

namespace upload {
namespace {
std::atomic<bool> g_started{false};
}

common::WakeQueue& triggerCh() {
  static common::WakeQueue q;
  return q;
}

void MarkTriggerStarted(bool started) { g_started.store(started); }

void Trigger() {
  if (g_started.load()) triggerCh().Signal();
}

}  // namespace upload
