#pragma once
// A small process-wide registry of counters and histograms. The SNMP scraper
// counts its packets and times their answers here; nothing reads it yet
// beyond tests, but the figures are kept the way an exporter would want
// them: full names join namespace and name with "_", histogram buckets are
// cumulative.
//
// Every operation is safe from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace metrics {

class Counter {
 public:
  Counter(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  std::string name_, help_;
  std::atomic<std::uint64_t> value_{0};
};

class Histogram {
 public:
  Histogram(std::string name, std::string help, std::vector<double> bounds);
  void observe(double v);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound: observations <= bound
    std::uint64_t count = 0;
    double sum = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& bounds() const { return bounds_; }
  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

 private:
  std::string name_, help_;
  std::vector<double> bounds_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> perBucket_;  // bounds_.size() + 1, the last is +Inf
  double sum_ = 0;
};

class Registry {
 public:
  static Registry& process();

  // The instrument of that full name, made on first use; a second call with
  // the same name returns the first one.
  Counter& counter(const std::string& ns, const std::string& name, const std::string& help);
  Histogram& histogram(const std::string& ns, const std::string& name, const std::string& help,
                       std::vector<double> bounds);

  const Counter* findCounter(const std::string& fullName) const;
  const Histogram* findHistogram(const std::string& fullName) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Counter>> counters_;
  std::vector<std::unique_ptr<Histogram>> histograms_;
};

}  // namespace metrics
