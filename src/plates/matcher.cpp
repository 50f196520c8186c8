/*
 * Matches open camera weighings with the licence plate events nearest to them in time. A pass
 * loads the open rows with their neighbours, closes rows that a successor repeats, narrows the
 * window of each remaining row to the midpoints towards its neighbours, and tries the events
 * inside until one can be claimed. Results go to the store through TryFinalizeLicensePlate, and a
 * pass hands no state to the next. MatcherTask runs the passes on its own thread, on a tick or a
 * wakeup.
 */
#include "plates/matcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.h"
#include "plates/wakeup.h"
#include "store/init.h"
#include "upload/wakeup.h"

namespace plates {

using namespace std::chrono_literals;
using common::SysTime;
using store::LPREvent;
using store::WeighingsItem;

namespace {

// Inclusive: a gap of exactly 30 seconds still counts as a repeat.
constexpr auto kRepeatedWeighingGap = 30s;

// Digits only, and within 64 bits: "+41", " 41" or an overflowing text is no sequence number.
std::optional<std::uint64_t> parseSeq(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a final 5 gives
    // the 64-bit maximum and passes, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::chrono::nanoseconds absDiff(SysTime a, SysTime b) { return a > b ? a - b : b - a; }

std::string timeText(SysTime t) { return common::FormatRFC3339Nano(t); }

// Neighbours read per side and lookup: enough to end a walk unless repeated requests chain.
constexpr int kNeighbourBatch = 3;

common::Error listFailed(const common::Error& e) { return common::Error::Wrap("list lpr weighings", e); }

// The camera rows of one service on one side of an open row, nearest first, read further
// only when a walk goes past what was read (a chain of repeated requests).
class NeighbourWalk {
 public:
  // A full batch means there may be more rows; a shorter one proves that the end of this side was
  // reached.
  NeighbourWalk(const store::Weighings& weighings, std::vector<WeighingsItem> first, bool before)
      : weighings_(&weighings), before_(before), more_(first.size() >= kNeighbourBatch),
        rows_(std::make_move_iterator(first.begin()), std::make_move_iterator(first.end())) {}

  // The i-th neighbour, null past the last one.
  common::Result<const WeighingsItem*> At(size_t i) {
    while (i >= rows_.size() && more_) {
      // Continues from the farthest row read so far. rows_ cannot be empty here, because more_ is
      // true only after a full batch. One ID is asked for, so the answer is taken from the front
      // entry.
      auto next = weighings_->ListLPRNeighbours({rows_.back().ID}, kNeighbourBatch);
      if (!next) return common::Fail(listFailed(next.error()));
      auto& side = before_ ? next->front().before : next->front().after;
      more_ = side.size() >= kNeighbourBatch;
      for (auto& w : side) rows_.push_back(std::move(w));
    }
    return i < rows_.size() ? &rows_[i] : nullptr;
  }

 private:
  const store::Weighings* weighings_;
  bool before_;
  bool more_;
  std::deque<WeighingsItem> rows_;  // stable addresses as it grows
};

// An open weighing with a walk in each direction; the walks keep what they have read, so the
// repeat check and the window step share it.
struct OpenRow {
  WeighingsItem row;
  NeighbourWalk before, after;
};

// The row before w in the list without superseded rows: a row superseded by its successor
// is passed over.
common::Result<const WeighingsItem*> previousKept(const WeighingsItem& w, NeighbourWalk& before) {
  // Each row is compared with its direct successor, not with w, so later moves along. If 5, 6 and
  // 7 are a chain of repeats and w is 7, both 6 and 5 are passed over and the row before 5 is
  // returned. The pointer stays valid while At reads on, since a deque does not move its elements
  // when it grows at the end.
  const WeighingsItem* later = &w;
  for (size_t i = 0;; ++i) {
    auto p = before.At(i);
    if (!p || !*p) return p;
    if (!isRepeatedWeighing(**p, *later)) return p;
    later = *p;
  }
}

// The row after w in that list (w itself is not superseded).
common::Result<const WeighingsItem*> nextKept(NeighbourWalk& after) {
  for (size_t i = 0;; ++i) {
    auto n = after.At(i);
    if (!n || !*n) return n;
    // Whether a row is superseded shows only in the one beyond it: if 9 repeats 8, 8 is passed
    // over and 9 returned unless 10 repeats it in turn. The last row has nothing beyond it and is
    // kept.
    auto beyond = after.At(i + 1);
    if (!beyond) return beyond;
    if (!*beyond || !isRepeatedWeighing(**n, **beyond)) return n;
  }
}

}  // namespace

SysTime timeMidpoint(SysTime left, SysTime right) {
  // Integer division truncates toward zero, as required for the half.
  return left + (right - left) / 2;
}

// The order of arguments matters: current must be the earlier row, as a negative gap is refused.
// "41" followed by "42" can be a repeat; "42" followed by "41" cannot.
bool isRepeatedWeighing(const WeighingsItem& current, const WeighingsItem& next) {
  if (current.ServiceID != next.ServiceID) return false;
  // Written as a negated comparison so that a NaN weight is refused along with zero and negative
  // ones.
  if (!(current.Weight > 0) || current.Weight != next.Weight) return false;
  auto gap = next.Datetime - current.Datetime;
  if (gap < 0ns || gap > kRepeatedWeighingGap) return false;
  auto a = parseSeq(current.SeqNumber);
  auto b = parseSeq(next.SeqNumber);
  if (!a || !b) return false;
  // "Exactly one more" without wrap-around: the maximum has no successor.
  return *a != std::numeric_limits<std::uint64_t>::max() && *b == *a + 1;
}

common::Status matchPendingLicensePlates(SysTime now) {
  return matchPendingLicensePlates(now, store::Weighings{"weighings"}, store::LPREvents{"lpr_events"});
}

// A store error ends the pass at once and leaves the remaining rows, and the pruning, to a later
// pass.
common::Status matchPendingLicensePlates(SysTime now, const store::Weighings& weighings,
                                         const store::LPREvents& events) {
  auto& log = logging::Log();
  const bool debug = log.Enabled(logging::Level::Debug);

  if (auto st = weighings.CreateIfNotExists(); !st) return common::Fail(common::Error::Wrap("prepare weighings", st.error()));
  if (auto st = events.CreateIfNotExists(); !st) return common::Fail(common::Error::Wrap("prepare lpr events", st.error()));

  // Only the open rows, their neighbours and the earliest window start: the finished rows
  // in between are never read.
  auto listed = weighings.ListOpenLPRWeighings();
  if (!listed) return common::Fail(listFailed(listed.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(listed->size());
  for (const auto& r : *listed) ids.push_back(r.ID);
  // The answer is matched to listed by index below, so ids must keep the order of listed.
  auto around = weighings.ListLPRNeighbours(ids, kNeighbourBatch);
  if (!around) return common::Fail(listFailed(around.error()));
  std::vector<OpenRow> open;
  open.reserve(listed->size());
  for (size_t i = 0; i < listed->size(); ++i) {
    open.push_back({std::move((*listed)[i]), NeighbourWalk(weighings, std::move((*around)[i].before), true),
                    NeighbourWalk(weighings, std::move((*around)[i].after), false)});
  }
  if (debug) {
    // Counting costs a query, so it is done only when the result will be logged.
    auto count = weighings.CountLPRWeighings();
    if (!count) return common::Fail(listFailed(count.error()));
    log.Debugf("camera license plate matcher started (now={}, weighingCount={})", timeText(now), *count);
  }

  // Read before this pass closes rows, so the pruning at the end follows the windows as they stood
  // at its start. Without such a window, or with one that starts in the future, the limit is now.
  auto earliest = weighings.EarliestLPRWindowStart();
  if (!earliest) return common::Fail(listFailed(earliest.error()));
  const SysTime pruneBefore = *earliest ? std::min(now, **earliest) : now;

  // Repeated requests: the earlier row of a pair is closed and takes no part in the windows.
  std::vector<OpenRow*> kept;
  kept.reserve(open.size());
  // kept holds pointers into open, which must not grow or be reordered from here on.
  for (auto& o : open) {
    const WeighingsItem& row = o.row;
    auto successor = o.after.At(0);
    if (!successor) return common::Fail(successor.error());
    if (*successor && isRepeatedWeighing(row, **successor)) {
      const auto& repl = **successor;
      if (debug) {
        log.Debugf(
            "camera repeated weighing detected (ulid={}, replacementUlid={}, serviceId={}, weight={:.2f}, "
            "seqNumber={}, replacementSeqNumber={}, requestTime={}, replacementRequestTime={}, gap={})",
            row.ULID, repl.ULID, row.ServiceID, row.Weight, row.SeqNumber, repl.SeqNumber,
            common::FormatRFC3339Nano(row.Datetime), common::FormatRFC3339Nano(repl.Datetime),
            common::FormatDuration(repl.Datetime - row.Datetime));
      }
      // The empty event key and plate close the row without a match. If the claim is refused the
      // row is still left out of the windows; only the log line is dropped.
      auto claimed = weighings.TryFinalizeLicensePlate(row.ULID, "", "", now);
      if (!claimed) {
        return common::Fail(common::Error::Wrap(fmt::format("finalize repeated lpr weighing {}", row.ULID), claimed.error()));
      }
      if (*claimed) log.Infof("camera weighing superseded by repeated request (ulid={}, replacementUlid={})", row.ULID, repl.ULID);
      continue;
    }
    kept.push_back(&o);
  }

  for (OpenRow* o : kept) {
    const WeighingsItem& w = o->row;
    // Finished neighbours count: a closed row still bounds the window of an open one.
    auto prev = previousKept(w, o->before);
    if (!prev) return common::Fail(prev.error());
    auto nxt = nextKept(o->after);
    if (!nxt) return common::Fail(nxt.error());
    const WeighingsItem* previous = *prev;
    const WeighingsItem* next = *nxt;

    // The window can only shrink: a midpoint replaces the row's own limit just when it lies inside
    // it. For weighings at 10:00:00 and 10:00:20 the later window starts no earlier than 10:00:10.
    SysTime start = w.LPRWindowStart;
    bool startExclusive = false;
    if (previous) {
      SysTime mid = timeMidpoint(previous->Datetime, w.Datetime);
      if (mid > start) {
        // An event exactly on the midpoint is barred from the later row, so two neighbours do not
        // both consider it.
        start = mid;
        startExclusive = true;
      }
    }
    SysTime end = w.LPRWindowEnd;
    if (next) {
      SysTime mid = timeMidpoint(w.Datetime, next->Datetime);
      if (mid < end) end = mid;
    }

    // Without a successor the row waits for its deadline, as a later weighing could still narrow
    // the window.
    if (!next && now < w.LPRFinalizationDeadline) continue;
    // With a successor it waits for its full window end, not for the narrowed one in end. In both
    // cases a now equal to the limit goes ahead.
    if (next && now < w.LPRWindowEnd) continue;

    auto listedEvents = events.ListBetween(w.ServiceID, start, end);
    if (!listedEvents) {
      return common::Fail(common::Error::Wrap(fmt::format("list lpr events for {}", w.ULID), listedEvents.error()));
    }
    std::vector<LPREvent> candidates = std::move(*listedEvents);
    if (startExclusive) {
      std::erase_if(candidates, [&](const LPREvent& e) { return !(e.EventTimestamp > start); });
    }
    if (debug) {
      log.Debugf(
          "camera license plate matching candidates loaded (ulid={}, serviceId={}, requestTime={}, windowStart={}, "
          "windowEnd={}, startExclusive={}, previousUlid={}, nextUlid={}, candidateCount={})",
          w.ULID, w.ServiceID, timeText(w.Datetime), timeText(start), timeText(end), startExclusive,
          previous ? previous->ULID : "", next ? next->ULID : "", candidates.size());
    }

    // Nearest event first; of two events 4 seconds before and 4 seconds after the weighing, the
    // earlier wins. The camera and event keys settle equal times, so the choice does not hang on
    // the order in which the store lists them.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const LPREvent& a, const LPREvent& b) {
      auto da = absDiff(a.EventTimestamp, w.Datetime), db = absDiff(b.EventTimestamp, w.Datetime);
      if (da != db) return da < db;
      if (a.EventTimestamp != b.EventTimestamp) return a.EventTimestamp < b.EventTimestamp;
      if (a.CameraKey != b.CameraKey) return a.CameraKey < b.CameraKey;
      return a.EventKey < b.EventKey;
    });

    bool assigned = false;
    for (const auto& e : candidates) {
      auto diff = common::FormatDuration(absDiff(e.EventTimestamp, w.Datetime));
      if (debug) {
        log.Debugf("camera license plate candidate evaluated (ulid={}, eventKey={}, camera={}, eventTime={}, diff={})",
                   w.ULID, e.EventKey, e.CameraKey, timeText(e.EventTimestamp), diff);
      }
      // A refused claim is no error: the event may already belong to another weighing, so the next
      // nearest one is tried.
      auto claimed = weighings.TryFinalizeLicensePlate(w.ULID, e.EventKey, e.LicensePlate, now);
      if (!claimed) return common::Fail(common::Error::Wrap(fmt::format("finalize lpr weighing {}", w.ULID), claimed.error()));
      if (*claimed) {
        log.Infof("camera license plate assigned (ulid={}, serviceId={}, camera={}, eventTime={}, diff={})", w.ULID,
                  w.ServiceID, e.CameraKey, timeText(e.EventTimestamp), diff);
        // Called only for a row that has just received a plate, not for one closed empty.
        upload::Trigger();
        assigned = true;
        break;
      }
      if (debug) {
        log.Debugf("camera license plate candidate skipped (ulid={}, eventKey={}, reason=event-already-claimed-or-weighing-finalized)",
                   w.ULID, e.EventKey);
      }
    }
    // Past its waiting time and without a claimable event, the row is closed empty. If it was
    // finalized in the meantime, this claim is refused and nothing is logged.
    if (!assigned) {
      auto claimed = weighings.TryFinalizeLicensePlate(w.ULID, "", "", now);
      if (!claimed) {
        return common::Fail(common::Error::Wrap(fmt::format("finalize empty lpr weighing {}", w.ULID), claimed.error()));
      }
      if (*claimed) log.Infof("camera license plate finalized without match (ulid={}, serviceId={})", w.ULID, w.ServiceID);
    }
  }

  // Comes last, after the rows had their chance at the events; the error returns above skip it, so
  // a failed pass prunes nothing.
  if (auto st = events.PruneUnassignedBefore(pruneBefore, weighings.TableName); !st) {
    return common::Fail(common::Error::Wrap("prune lpr events", st.error()));
  }
  return common::Ok();
}

// --- the task ---

MatcherTask::MatcherTask(common::ContextPtr ctx, MatcherOptions opts, store::Weighings weighings, store::LPREvents events)
    : ctx_(common::Context::WithCancel(ctx)),
      opts_(opts),
      weighings_(std::move(weighings)),
      events_(std::move(events)) {
  // A zero or negative period would make run loop without pause, so the default replaces it. The
  // thread starts only after this, since run reads opts_.
  if (opts_.period <= 0ns) opts_.period = MatcherOptions{}.period;
  thread_ = std::thread([this] { logging::RunTask("license plate matcher", [this] { run(); }); });
}

MatcherTask::~MatcherTask() {
  // Must come before the join, which otherwise waits for a loop that has no reason to end.
  ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
}

// The first pass comes after one period or on a wakeup, not immediately.
void MatcherTask::run() {
  using Clock = std::chrono::steady_clock;
  auto period = std::chrono::duration_cast<Clock::duration>(opts_.period);
  auto nextTick = Clock::now() + period;
  while (!ctx_->Done()) {
    auto now = Clock::now();
    // An overdue tick gives a wait of zero. A wakeup leaves nextTick alone, so frequent wakeups do
    // not push the regular tick back.
    bool woken = MatcherWakeups().WaitFor(ctx_, nextTick > now ? nextTick - now : Clock::duration::zero());
    if (ctx_->Done()) break;
    if (!woken) {
      // A tick; ticks missed during a long pass are not made up.
      nextTick += period;
      // With a period of 5 seconds, a tick due at 15 and a pass that lasts until 22, one pass
      // follows at once and the next tick is set to 27, not 20.
      if (nextTick <= Clock::now()) nextTick = Clock::now() + period;
    }
    // A failed pass is only logged; the loop goes on, and the next tick or wakeup tries again.
    if (auto st = matchPendingLicensePlates(common::Now(), weighings_, events_); !st) {
      logging::Log().Warnf("camera license plate matching failed: {}", st.error().Text());
    }
  }
}

void StartLicensePlateMatcher(const common::ContextPtr& ctx, MatcherOptions opts) {
  static std::once_flag once;
  // Runs for the life of the process; never destroyed, so never joined at exit.
  [[maybe_unused]] static MatcherTask* task = nullptr;
  // Only the first call takes effect; the context and options of later calls are ignored.
  std::call_once(once, [&] { task = new MatcherTask(ctx, opts, store::Weighings{"weighings"}, store::LPREvents{"lpr_events"}); });
}

}  // namespace plates
