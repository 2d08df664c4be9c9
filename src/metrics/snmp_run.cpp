#include "metrics/snmp_run.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/duration_text.h"
#include "platform/thread_group.h"

namespace metrics {
namespace {

using Clock = std::chrono::steady_clock;

// What the waiting caller gives a scrape stuck past its deadline before it
// leaves it behind: the deadline ends waits, not the work around them.
constexpr std::chrono::seconds kGrace{1};

// Shared by the caller and the workers; a worker left behind keeps it alive.
struct Run {
  SnmpTargets targets;
  std::vector<size_t> order;  // of the scrapes' start
  ScrapeLimits limits;
  ScrapeEnded ended;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TargetScrape> results;
  std::vector<bool> finished;
  size_t next = 0;
  size_t done = 0;
  bool over = false;  // the caller has taken the results
};

bool overNow(Run& run) {
  std::lock_guard lock(run.mutex);
  return run.over;
}

void work(const std::shared_ptr<Run>& run) {
  for (;;) {
    size_t i = 0;
    {
      std::lock_guard lock(run->mutex);
      if (run->over || run->next >= run->targets.size()) return;
      i = run->order[run->next++];
    }
    const SnmpTarget& t = run->targets[i];
    const Clock::time_point start = Clock::now();
    // Never cancelled: the scrape is bounded by its own deadline and limits.
    TargetScrape done{
        ScrapeTarget(std::stop_token{}, t.target, *t.mod, run->limits), Clock::now() - start, {}};
    // Outside the lock: the other scrapes' ends need not wait for encoding.
    // A scrape that ends after the caller took the results is dropped.
    if (run->ended && !overNow(*run)) run->ended(t, done);
    std::lock_guard lock(run->mutex);
    if (!run->over) {
      run->results[i] = std::move(done);
      run->finished[i] = true;
    }
    ++run->done;
    run->changed.notify_all();
  }
}

}  // namespace

std::vector<TargetScrape> scrapeTargets(const SnmpTargets& targets, std::chrono::nanoseconds within,
                                        size_t atOnce, std::vector<size_t> order,
                                        ScrapeEnded ended) {
  if (targets.empty()) return {};
  auto run = std::make_shared<Run>();
  run->targets = targets;
  if (order.size() != targets.size()) {
    order.resize(targets.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  }
  run->order = std::move(order);
  run->ended = std::move(ended);
  run->limits.within = within;
  run->limits.from = Clock::now();
  run->results.resize(targets.size());
  run->finished.assign(targets.size(), false);

  std::chrono::nanoseconds longest{0};
  for (const SnmpTarget& t : targets)
    longest = std::max(longest, scrapeBudget(*t.mod, run->limits));
  const Clock::time_point giveUp = run->limits.from + longest + kGrace;

  const size_t helpers = std::min(std::max<size_t>(atOnce, 1), targets.size()) - 1;
  for (size_t h = 0; h < helpers; ++h) {
    try {
      // Abandonable: a name lookup inside a scrape cannot be interrupted.
      platform::agentThreads().spawn(
          "snmp", [run] { work(run); }, platform::ThreadKind::Abandonable);
    } catch (...) {
      break;  // no thread to be had: fewer scrapes at once, the caller does the rest
    }
  }
  work(run);

  std::vector<TargetScrape> results;
  std::vector<bool> finished;
  {
    std::unique_lock lock(run->mutex);
    run->changed.wait_until(lock, giveUp, [&] { return run->done == run->targets.size(); });
    run->over = true;
    results = std::move(run->results);
    finished = std::move(run->finished);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    if (finished[i]) continue;
    TargetScrape& r = results[i];
    r.took = Clock::now() - run->limits.from;
    r.scrape.err = platform::Error(
        "scrape deadline (" + platform::durationText(scrapeBudget(*targets[i].mod, run->limits)) +
        ") passed, the scrape left behind");
    if (run->ended) run->ended(targets[i], r);
  }
  return results;
}

}  // namespace metrics
