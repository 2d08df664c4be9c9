#pragma once
// One collection of the host's inventory into a report, step by step in a
// fixed order. A failed step stops the later ones, whose fields keep what the
// report held before (the previous run's values), so a report is always
// whole, never half of two runs mixed within one field.

#include <string>
#include <vector>

#include "inventory/hardware_probes.h"
#include "inventory/report.h"
#include "platform/host/boot_time.h"
#include "platform/result.h"

namespace inventory {

// Where the probes look and how long their programs may run; the defaults
// are the host's own paths and limits, tests point them at fixtures.
struct CollectOptions {
  std::string osRelease = "/etc/os-release";
  std::string home = "/home";
  std::string procStat = platform::kProcStatPath;
  std::chrono::nanoseconds programTimeout = std::chrono::seconds(30);
  std::vector<std::string> dmiSources = HardwareProbeOptions{}.dmiSources;
};

// What a collection that ran every step found the host to be; the report
// carries it too, but the agent's task handlers act on it as well.
struct Classification {
  bool isServer = false;
};

// The error names the step that failed ("collecting CPU information: ...").
platform::Result<Classification> Collect(Report& r, const CollectOptions& options = {});

// The process-wide report every run writes, read whole under a lock: runs
// work on a copy and publish it, so readers never see a run half done.
Report InventoryReport();
void setInventoryReport(Report r);

}  // namespace inventory
