/*
 * Keeps named families of labelled series, plus a tree of notes, in memory behind one mutex.
 * Writers go through series(), which finds or creates the entry, while readers go through find(),
 * which creates nothing. Both expect the caller to hold the mutex and shorten labels the same way,
 * so a long label written is found again. Families() and AllNotes() return copies, so a reader
 * works on them after the lock is released.
 */
#include "common/metrics.h"

#include <algorithm>

namespace common::metrics {

namespace {

// Texts from outside (a service id in a request) are kept short, cut at a character boundary.
constexpr std::size_t kMaxText = 512;
// Reading s[n] at 512 is in range because the text is longer than that. If a three-byte UTF-8
// character starts at byte 511, byte 512 is a continuation byte, so n steps back to 511 and the
// whole character is left out.
std::string bounded(std::string_view s) {
  if (s.size() <= kMaxText) return std::string(s);
  std::size_t n = kMaxText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}
Labels bounded(const Labels& labels) {
  Labels out;
  for (const auto& [k, v] : labels) out.emplace_back(bounded(k), bounded(v));
  return out;
}

}  // namespace

// The pointer leads into the family's vector, which a later push_back may move, so use it only
// under the same lock. Labels are compared in order: the same pairs given in another order make a
// second series.
Series* Registry::series(std::string_view name, Kind kind, const Labels& given) {
  const Labels labels = bounded(given);
  auto it = families_.find(name);
  if (it == families_.end()) {
    Family f;
    f.name = std::string(name);
    f.kind = kind;
    it = families_.emplace(f.name, std::move(f)).first;
  }
  auto& fam = it->second;
  for (auto& s : fam.series)
    if (s.labels == labels) return &s;
  // Checked after the search, so known label sets keep updating once the family is full. A refused
  // set counts again on each call.
  if (fam.series.size() >= kMaxSeries) {
    ++dropped_;
    return nullptr;
  }
  Series s;
  s.labels = labels;
  if (kind == Kind::Histogram) s.counts.assign(kDurationBuckets.size() + 1, 0);
  fam.series.push_back(std::move(s));
  return &fam.series.back();
}

const Series* Registry::find(std::string_view name, const Labels& given) const {
  const Labels labels = bounded(given);
  auto it = families_.find(name);
  if (it == families_.end()) return nullptr;
  for (const auto& s : it->second.series)
    if (s.labels == labels) return &s;
  return nullptr;
}

void Registry::Add(std::string_view name, const Labels& labels, double by) {
  std::lock_guard lk(mu_);
  if (auto* s = series(name, Kind::Counter, labels)) {
    s->value += by;
    s->changed = Now();
  }
}

void Registry::Set(std::string_view name, const Labels& labels, double value) {
  std::lock_guard lk(mu_);
  auto* s = series(name, Kind::Gauge, labels);
  // Setting an equal value keeps the old time, but a first Set to 0 still gets stamped, because a
  // new series has a zero time.
  if (!s || (s->value == value && s->changed != SysTime{})) return;
  s->value = value;
  s->changed = Now();
}

void Registry::Observe(std::string_view name, const Labels& labels, double seconds) {
  std::lock_guard lk(mu_);
  auto* s = series(name, Kind::Histogram, labels);
  // A series first made by Add or Set under this name has no buckets to index.
  if (!s || s->counts.empty()) return;
  // Finds the first bound not below the value: 0.005 lands in bucket 0, 0.006 in bucket 1, and 31
  // is past all twelve bounds, so it gets index 12, the +Inf slot.
  auto b = std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds) - kDurationBuckets.begin();
  ++s->counts[static_cast<std::size_t>(b)];
  s->sum += seconds;
  ++s->count;
  s->changed = Now();
}

void Registry::Note(std::string_view group, std::string_view item,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
  const auto now = Now();
  std::lock_guard lk(mu_);
  auto& items = notes_[std::string(group)];
  auto it = items.find(bounded(item));
  if (it == items.end()) {
    if (items.size() >= kMaxItems) return;
    it = items.emplace(bounded(item), std::map<std::string, metrics::Noted>{}).first;
  }
  // Fields not named in this call keep their earlier text and time.
  for (const auto& [k, v] : fields) it->second[k] = Noted{bounded(v), now};
}

double Registry::Value(std::string_view name, const Labels& labels) const {
  std::lock_guard lk(mu_);
  const auto* s = find(name, labels);
  return s ? s->value : 0;
}

SysTime Registry::Changed(std::string_view name, const Labels& labels) const {
  std::lock_guard lk(mu_);
  const auto* s = find(name, labels);
  return s ? s->changed : SysTime{};
}

std::vector<Family> Registry::Families() const {
  std::lock_guard lk(mu_);
  std::vector<Family> out;
  out.reserve(families_.size());
  for (const auto& [_, f] : families_) out.push_back(f);
  Family d{"metric_series_dropped_total", Kind::Counter, {Series{}}};
  d.series[0].value = dropped_;
  // Inserted at its sorted place, since the map has already put the others in name order.
  out.insert(std::upper_bound(out.begin(), out.end(), d, [](const Family& a, const Family& b) { return a.name < b.name; }),
             std::move(d));
  return out;
}

Notes Registry::AllNotes() const {
  std::lock_guard lk(mu_);
  return notes_;
}

Registry& Process() {
  // Never destroyed: threads still counting while the process exits find it intact.
  static auto* r = new Registry;
  return *r;
}

double EpochSeconds(SysTime t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

}  // namespace common::metrics
