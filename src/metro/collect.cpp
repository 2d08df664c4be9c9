#include "metro/collect.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "metro/modules.h"
#include "metro/snmp_points.h"

namespace metro {
namespace {

// The threads the modules run on, one per module so that all of them run at
// once, started with the first run and kept for the process's life: a run
// every few seconds then starts no threads, and each keeps its read buffer.
//
// The object is never destroyed and its threads are never joined. Between
// runs they wait on this object's condition variable; destroying it at exit
// would pull the mutex from under them, and joining would need a stop
// protocol for threads that hold nothing. The process ends them where they
// wait. The agent itself leaves through _exit, so no static destructor runs
// under a run that is still in progress either.
class ModuleThreads {
 public:
  static ModuleThreads& instance() {
    static auto* threads = new ModuleThreads(validMetrics().size());
    return *threads;
  }

  // Runs `job` on one of the threads, or here when that cannot be done: the
  // caller waits for every job it posts, so none may be lost.
  void post(std::function<void()> job) {
    if (started_ > 0) {
      try {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));  // on failure `job` is left as it was
        ready_.notify_one();
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    job();
  }

 private:
  explicit ModuleThreads(size_t count) {
    for (; started_ < count; ++started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer threads only means less at once
      }
    }
  }

  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t started_ = 0;
};

}  // namespace

const std::vector<std::string>& validMetrics() {
  static const std::vector<std::string> names{"cpu", "disk", "diskio", "mem", "net", "swap"};
  return names;
}

namespace {

// One run's shared state. It lives on the caller's stack: the caller returns
// only once every module has stored its result.
struct Run {
  const std::vector<std::string>& names;
  Time timestamp;
  const platform::HostStats& source;
  const Tags& tags;

  std::mutex mutex;
  std::condition_variable done;
  size_t pending;
  // Slot i belongs to module i; empty when the module stored nothing.
  std::vector<std::optional<std::vector<MetricPoint>>> results;

  void collect(size_t i) {
    std::optional<std::vector<MetricPoint>> points;
    try {
      points = get(names[i], timestamp, source, tags);
    } catch (...) {
      // Out of memory, most likely: the module then stores nothing and the
      // run reports it by name.
    }
    std::lock_guard lock(mutex);
    results[i] = std::move(points);
    --pending;
    // Under the lock: once pending reaches 0 the caller may return and take
    // this object with it.
    done.notify_one();
  }
};

}  // namespace

Collected Get(Time timestamp, const platform::HostStats& source) {
  const std::vector<std::string>& names = validMetrics();
  // One copy for the whole run; every point copies its tags from it.
  const Tags tags = GlobalTags();

  Run run{names,        timestamp,
          source,       tags,
          {},           {},
          names.size(), std::vector<std::optional<std::vector<MetricPoint>>>(names.size())};
  // A reference and an index: small enough for std::function to hold without
  // allocating, so posting cannot fail half-way through the modules.
  for (size_t i = 0; i < names.size(); ++i)
    ModuleThreads::instance().post([&run, i] { run.collect(i); });
  {
    std::unique_lock lock(run.mutex);
    run.done.wait(lock, [&] { return run.pending == 0; });
  }

  Collected out;
  size_t total = 0;
  for (const auto& r : run.results) total += r ? r->size() : 0;
  out.points.reserve(total);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!run.results[i]) {
      out.error = platform::Error("loading metrics " + names[i]);
      continue;
    }
    for (MetricPoint& p : *run.results[i]) out.points.push_back(std::move(p));
  }
  appendSnmpPoints(out.points, timestamp, tags);  // after the six, once they are all in
  return out;
}

Collected Get() {
  // The time first: it stands for the moment the run began.
  const Time timestamp = std::chrono::system_clock::now();
  const platform::HostStats source = platform::HostStats::fromEnvironment();
  return Get(timestamp, source);
}

}  // namespace metro
