/*
 * Keeps named counters and histograms for the whole process. Callers get a reference from the
 * registry once or repeatedly and update the instrument directly; the registry's mutex guards the
 * lists, while each histogram locks its own counts.
 */
#include "metrics/snmp_registry.h"

#include <algorithm>

namespace metrics {

// Sized from the member bounds_, as the parameter has been moved from by then; this relies on
// bounds_ being declared before perBucket_.
Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      bounds_(std::move(bounds)),
      perBucket_(bounds_.size() + 1, 0) {}

void Histogram::observe(double v) {
  // Bounds must be ascending. With {1, 5, 10}, 5 lands in bucket 1 and 12 in bucket 3, the +Inf
  // one.
  const size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  std::lock_guard lock(mutex_);
  ++perBucket_[i];
  sum_ += v;
}

Histogram::Snapshot Histogram::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot s;
  std::uint64_t running = 0;
  // Counts {2, 1, 0, 4} give cumulative {2, 3, 3} and a count of 7.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    running += perBucket_[i];
    s.cumulative.push_back(running);
  }
  s.count = running + perBucket_.back();
  s.sum = sum_;
  return s;
}

Registry& Registry::process() {
  // Never destroyed: instruments may be updated by threads still running at
  // exit.
  static auto* registry = new Registry;
  return *registry;
}

Counter& Registry::counter(const std::string& ns, const std::string& name,
                           const std::string& help) {
  const std::string full = ns + "_" + name;
  std::lock_guard lock(mutex_);
  for (auto& c : counters_)
    if (c->name() == full) return *c;
  // Held by pointer, so references handed out earlier survive the vector's growth.
  return *counters_.emplace_back(std::make_unique<Counter>(full, help));
}

Histogram& Registry::histogram(const std::string& ns, const std::string& name,
                               const std::string& help, std::vector<double> bounds) {
  const std::string full = ns + "_" + name;
  std::lock_guard lock(mutex_);
  for (auto& h : histograms_)
    if (h->name() == full) return *h;
  // For a name already present, the first call's help and bounds stay.
  return *histograms_.emplace_back(std::make_unique<Histogram>(full, help, std::move(bounds)));
}

const Counter* Registry::findCounter(const std::string& fullName) const {
  std::lock_guard lock(mutex_);
  for (auto& c : counters_)
    if (c->name() == fullName) return c.get();
  return nullptr;
}

const Histogram* Registry::findHistogram(const std::string& fullName) const {
  std::lock_guard lock(mutex_);
  for (auto& h : histograms_)
    if (h->name() == fullName) return h.get();
  return nullptr;
}

}  // namespace metrics
