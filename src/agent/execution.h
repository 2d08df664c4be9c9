#pragma once
// The work of the routines, one function per subsystem, each taking the time
// its run was due and the clock it was due on (the program's), which also
// times the run's steps. The scheduler runs them at the start of the routines and
// on their tickers; "config" and "report" events run them at once.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/program.h"
#include "events/messaging/event_handler.h"
#include "inventory/collect.h"
#include "inventory/public_ip.h"
#include "inventory/public_ip_cache.h"
#include "metrics/collect.h"
#include "metrics/send.h"
#include "metrics/write_outage.h"

namespace agent {

// Brings the server's copy of the configuration and ours into step: uploads
// ours when the server has none, adopts the server's when they differ (the
// file is rewritten, AppConfig read back from it and a reload asked for).
// One run at a time: the start's run and a "config" event never overlap.
void ExecutionConfig(ExecTime execTime, const platform::Clock& clock = platform::systemClock());

// Where the inventory run looks, for tests; the defaults are the host's.
struct InventorySettings {
  inventory::PublicIPOptions publicIP;
  // Shared by every copy of these settings, so the runs of one process
  // share the address found; new settings start with none.
  std::shared_ptr<inventory::PublicIPCache> publicIPCache =
      std::make_shared<inventory::PublicIPCache>();
  inventory::CollectOptions collect;
  std::string debugFile = "inventory.json";  // in the working directory
};
void setInventorySettings(InventorySettings s);
InventorySettings inventorySettings();

// Describes the host to the server: collects the inventory into the shared
// report, writes inventory.json with debug on, and posts the report. One run
// at a time.
void ExecutionInventory(ExecTime execTime, const platform::Clock& clock = platform::systemClock());

// Where the metrics run collects and writes, for tests; the defaults are
// the host's and the service's.
struct MetricsSettings {
  // Empty: metrics::Get, the six modules reading this host.
  std::function<metrics::Collected()> collect;
  metrics::SendSettings send;
  std::string debugFile = "metrics.txt";  // in the working directory
  // The tally of failed writes the log keeps between runs; shared by every
  // copy of these settings, new settings start with none.
  std::shared_ptr<metrics::WriteOutage> outage = std::make_shared<metrics::WriteOutage>();
  // The agent's clock, which times the log's entries of an outage; the
  // Program's, in tests a manual one.
  const platform::Clock* clock = &platform::systemClock();
};
void setMetricsSettings(MetricsSettings s);
MetricsSettings metricsSettings();

// Collects the host metrics, dumps them to metrics.txt with debug on, and
// writes them to the metrics URL. A failed write is logged (sparingly while
// the same error repeats, see metrics/write_outage.h) and raises nothing:
// the other routines and the event channel go on. A batch the server turned
// away for good is logged and is no error. Runs on the metrics routine's
// thread only.
void ExecutionMetrics(ExecTime execTime);

// Host name and server flag of the last report, for the metric tags.
std::pair<std::string, bool> inventoryHostIdentity();

// Keeps the agent at the server's version: asks, downloads, checks and hands over to the updater.
void ExecutionUpdate(ExecTime execTime, const platform::Clock& clock = platform::systemClock());

// The handler table of the event channel: the namespace "rmm" with its six
// events.
events::NamespaceTable WebSocketNameSpaces(const Executions& executions);

// What the service runs: the real executions on `clock` (tests build their
// own).
Executions productionExecutions(const platform::Clock& clock = platform::systemClock());

}  // namespace agent
