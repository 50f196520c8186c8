#pragma once
// The plate-to-weighing matcher: assigns each open camera weighing the closest plate event of
// its (narrowed) window, or closes it without a plate once it is ready.
#include <chrono>
#include <memory>
#include <thread>

#include "common/context.h"
#include "common/error.h"
#include "common/time_text.h"
#include "store/lpr_events.h"
#include "store/weighings.h"

namespace plates {

struct MatcherOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(5);
};

// Starts the process's matcher task once; later calls do nothing. It ends with ctx.
void StartLicensePlateMatcher(const common::ContextPtr& ctx, MatcherOptions opts = {});

// One pass on the process database (tables "weighings" and "lpr_events").
common::Status matchPendingLicensePlates(common::SysTime now);
// One pass on the given tables.
common::Status matchPendingLicensePlates(common::SysTime now, const store::Weighings& weighings,
                                         const store::LPREvents& events);

// next repeats current: same service, equal positive weight, 0..30 s later, and a sequence
// number exactly one higher.
bool isRepeatedWeighing(const store::WeighingsItem& current, const store::WeighingsItem& next);

// left + (right - left) / 2, the half rounded toward zero.
common::SysTime timeMidpoint(common::SysTime left, common::SysTime right);

// The matcher task: a pass every period and on every wake-up of licensePlateMatcherCh, until
// ctx is cancelled. Joined on destruction.
class MatcherTask {
 public:
  MatcherTask(common::ContextPtr ctx, MatcherOptions opts, store::Weighings weighings, store::LPREvents events);
  ~MatcherTask();
  MatcherTask(const MatcherTask&) = delete;
  MatcherTask& operator=(const MatcherTask&) = delete;

 private:
  void run();

  common::ContextPtr ctx_;
  MatcherOptions opts_;
  store::Weighings weighings_;
  store::LPREvents events_;
  std::thread thread_;
};

}  // namespace plates
