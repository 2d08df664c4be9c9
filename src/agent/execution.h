#pragma once
// The work of the routines, one function per subsystem, each taking the time
// its run was due and the clock it was due on (the program's), which also
// times the run's steps. The scheduler runs them at the start of the routines and
// on their tickers; "config" and "report" events run them at once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/program.h"
#include "events/command.h"
#include "events/messaging/event_handler.h"
#include "inventory/collect.h"
#include "inventory/public_ip.h"
#include "inventory/public_ip_cache.h"
#include "metrics/collect.h"
#include "metrics/send.h"
#include "metrics/snmp_target_set.h"
#include "metrics/write_outage.h"

namespace agent {

// Brings the server's copy of the configuration and ours into step: uploads
// ours when the server has none, adopts the server's when they differ (the
// file is rewritten, AppConfig read back from it and a reload asked for).
// One run at a time: the start's run and a "config" event never overlap.
void ExecutionConfig(ExecTime execTime, const platform::Clock& clock = platform::systemClock());

// Where the inventory run looks and what its runs share; the defaults are
// the host's.
struct InventorySettings {
  inventory::PublicIPOptions publicIP;
  // Shared by every copy of these settings, so the runs built with them
  // share the address found; new settings start with none.
  std::shared_ptr<inventory::PublicIPCache> publicIPCache =
      std::make_shared<inventory::PublicIPCache>();
  inventory::CollectOptions collect;
  std::string debugFile = "inventory.json";  // in the working directory
};

// Describes the host to the server: collects the inventory into the shared
// report, writes inventory.json with debug on, and posts the report. One run
// at a time.
void ExecutionInventory(ExecTime execTime, const InventorySettings& settings,
                        const platform::Clock& clock = platform::systemClock());

// Where the metrics run collects and writes, and what its runs keep between
// them; the defaults are the host's and the service's.
struct MetricsSettings {
  // Empty: metrics::Get, the six modules reading this host, then the SNMP
  // targets of `snmp`.
  std::function<metrics::Collected()> collect;
  metrics::SendSettings send;
  std::string debugFile = "metrics.txt";  // in the working directory
  // The tally of failed writes the log keeps between runs; shared by every
  // copy of these settings, new settings start with none.
  std::shared_ptr<metrics::WriteOutage> outage = std::make_shared<metrics::WriteOutage>();
  // The agent's clock, which times the log's entries of an outage; the
  // Program's, in tests a manual one.
  const platform::Clock* clock = &platform::systemClock();
  // The targets snmp.yml set at the start of the work, shared with the
  // Program that loads them (ProgramSettings::snmpTargets); new settings
  // start with none.
  std::shared_ptr<metrics::SnmpTargetSet> snmp = std::make_shared<metrics::SnmpTargetSet>();
};

// Collects the host metrics, dumps them to metrics.txt with debug on, and
// writes them to the metrics URL. A failed write is logged (sparingly while
// the same error repeats, see metrics/write_outage.h) and raises nothing:
// the other routines and the event channel go on. A batch the server turned
// away for good is logged and is no error. Runs on the metrics routine's
// thread only.
void ExecutionMetrics(ExecTime execTime, const MetricsSettings& settings);

// Host name and server flag of the last report, for the metric tags.
std::pair<std::string, bool> inventoryHostIdentity();

// What the update run keeps between runs; every copy of one value shares it.
struct UpdateSettings {
  // When this process last handed over to an updater, on the run's clock
  // (its time since the epoch); zero when it never did.
  std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> updaterStartedAt =
      std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
};

// Keeps the agent at the server's version: asks, downloads, checks and hands
// over to the updater. No run while an updater started by an earlier run of
// `settings` may still be at work.
void ExecutionUpdate(ExecTime execTime, const UpdateSettings& settings,
                     const platform::Clock& clock = platform::systemClock());

// What the service's routines and handlers are built with. Built once for
// the service (TheProgram), so that the routines and the events that run the
// same work share what it keeps.
struct RoutineSettings {
  UpdateSettings update;
  InventorySettings inventory;
  MetricsSettings metrics;
  events::CommandLimits command;
};

// The handler table of the event channel: the namespace "rmm" with its six
// events, "command" under `commandLimits`.
events::NamespaceTable WebSocketNameSpaces(const Executions& executions,
                                           const events::CommandLimits& commandLimits);

// What the service runs: the real executions with `settings`, on `clock`
// (tests build their own).
Executions productionExecutions(const RoutineSettings& settings,
                                const platform::Clock& clock = platform::systemClock());

}  // namespace agent
