#pragma once
// Counters, gauges and histograms kept where events happen, plus short notes (the last
// boot answer, a service's last capture) for the local status view. Every call takes one
// short lock and never blocks on I/O; a reader gets a copy.
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time_text.h"

namespace common::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Kind { Counter, Gauge, Histogram };

// Upper bounds of the histogram buckets, in seconds (the +Inf bucket is implied).
inline const std::vector<double> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

struct Series {
  Labels labels;
  double value = 0;                   // counter or gauge
  std::vector<std::uint64_t> counts;  // histogram: per bucket, not cumulative; last is +Inf
  double sum = 0;
  std::uint64_t count = 0;
  SysTime changed{};  // when the value last changed
};

struct Family {
  std::string name;
  Kind kind = Kind::Counter;
  std::vector<Series> series;  // in the order first seen
};

struct Noted {
  std::string text;
  SysTime at{};
};
// group -> item -> field -> note
using Notes = std::map<std::string, std::map<std::string, std::map<std::string, Noted>>>;

class Registry {
 public:
  // Label sets per family and notes per group are capped: a name that comes from outside
  // (a service id in a request) cannot grow the registry without bound. What the cap turns
  // away is counted in the family "metric_series_dropped_total", which is always there.
  static constexpr std::size_t kMaxSeries = 256;
  static constexpr std::size_t kMaxItems = 256;

  void Add(std::string_view name, const Labels& labels = {}, double by = 1);
  void Set(std::string_view name, const Labels& labels, double value);
  void Observe(std::string_view name, const Labels& labels, double seconds);
  // Sets several fields of one item at once, all with the same time.
  void Note(std::string_view group, std::string_view item, const std::vector<std::pair<std::string, std::string>>& fields);

  // The value of a counter or gauge, 0 when never set.
  double Value(std::string_view name, const Labels& labels = {}) const;
  // When that value last changed; zero when never set.
  SysTime Changed(std::string_view name, const Labels& labels = {}) const;

  std::vector<Family> Families() const;  // ordered by name
  Notes AllNotes() const;

 private:
  Series* series(std::string_view name, Kind kind, const Labels& labels);
  const Series* find(std::string_view name, const Labels& labels) const;

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
  Notes notes_;
  double dropped_ = 0;
};

// The process's registry, which the hooks below write to.
Registry& Process();

inline void Add(std::string_view name, const Labels& labels = {}, double by = 1) { Process().Add(name, labels, by); }
inline void Set(std::string_view name, const Labels& labels, double value) { Process().Set(name, labels, value); }
inline void Observe(std::string_view name, const Labels& labels, double seconds) {
  Process().Observe(name, labels, seconds);
}
inline void Note(std::string_view group, std::string_view item,
                 const std::vector<std::pair<std::string, std::string>>& fields) {
  Process().Note(group, item, fields);
}
// Seconds since the epoch, the form time gauges take.
double EpochSeconds(SysTime t);

}  // namespace common::metrics
