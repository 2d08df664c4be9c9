#pragma once
// The scrapes of one metrics run: every SNMP target, side by side.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "metrics/snmp.h"

namespace metrics {

// How many targets are scraped at once: enough to hide the round trips of a
// rack of devices, few enough that a run of a thousand targets costs the
// host sixteen threads at most.
inline constexpr size_t kMaxScrapesAtOnce = 16;

// One target's scrape in a run, and how long it took.
struct TargetScrape {
  Scrape scrape;
  std::chrono::nanoseconds took{0};
  // What the caller's ScrapeEnded made of the scrape (its points as line
  // text), when it was given one.
  std::string lines;
};

// Called for each target of a run as soon as its scrape has ended, on the
// thread that scraped it, or, for a scrape left behind, on the caller's
// after the last deadline: it may encode the scrape into `lines` and drop
// its bindings, so a run of many targets never holds all their bindings and
// points at once. A scrape left behind that ends at last while the caller
// hands it over may be seen a second time, after scrapeTargets returned,
// with its result dropped: the function captures what it needs by value.
using ScrapeEnded = std::function<void(const SnmpTarget& target, TargetScrape& scrape)>;

// Scrapes every target of `targets`, at most `atOnce` at a time, each under
// its own deadline (scrapeBudget, capped at `within`) counted from the start
// of the call, so the whole run ends by the last deadline however many
// targets wait their turn. One result per target, in their order. The
// calling thread scrapes too; the others are threads of the agent's group
// that end with the run. A scrape still stuck past the last deadline (in a
// call no deadline reaches, such as a name lookup) is left behind and given
// as failed. `order` is the order in which scrapes start (indices of
// `targets`; empty: as listed): with more silent targets than scrapes at
// once, those started last may find their deadline passed, so the metrics
// routine starts the targets that answered last time first. `ended`, when
// set, sees each scrape as it ends (ScrapeEnded).
std::vector<TargetScrape> scrapeTargets(const SnmpTargets& targets,
                                        std::chrono::nanoseconds within = {},
                                        size_t atOnce = kMaxScrapesAtOnce,
                                        std::vector<size_t> order = {}, ScrapeEnded ended = {});

}  // namespace metrics
