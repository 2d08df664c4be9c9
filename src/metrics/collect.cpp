#include "metrics/collect.h"

#include <utility>

#include "metrics/modules.h"
#include "metrics/snmp_points.h"

namespace metrics {

const std::vector<std::string>& validMetrics() {
  static const std::vector<std::string> names{"cpu", "disk", "diskio", "mem", "net", "swap"};
  return names;
}

// The six modules run one after the other on the caller's thread. Each reads
// a kernel file or two and is done in microseconds; the one that can block,
// "disk", waits for each file system under a deadline of its own
// (FsUsageProber). Handing the modules to other threads bought no time and
// cost a wake-up per module per run, a thread stack and a malloc arena each,
// on every host, every few seconds. What a caller sees is unchanged: one
// timestamp, the modules in order, and a module that fails is missing alone.
Collected Get(Time timestamp, const platform::HostStats& shared,
              std::chrono::nanoseconds snmpWithin, SnmpTargetSet* snmp, SnmpForm snmpForm) {
  const std::vector<std::string>& names = validMetrics();
  Collected out;
  // Memory and swap read the kernel's memory counters once between them.
  const platform::HostStats source = shared.forOneRun();
  // One copy for the whole run; every point copies its tags from it.
  Tags tags;
  try {
    tags = GlobalTags();
  } catch (...) {
    out.err = platform::Error("loading metrics");
    return out;
  }

  for (const std::string& name : names) {
    try {
      std::vector<MetricPoint> points = modulePoints(name, timestamp, source, tags);
      out.points.reserve(out.points.size() + points.size());
      for (MetricPoint& p : points) out.points.push_back(std::move(p));
    } catch (...) {
      // Out of memory, most likely: the module then stores nothing and the
      // run reports it by name.
      out.err = platform::Error("loading metrics " + name);
    }
  }
  if (snmp == nullptr) return out;
  try {
    // After the six, once they are all in.
    if (auto notice = appendSnmpPoints(out.points, out.lines, out.changes, *snmp, timestamp, tags,
                                       snmpWithin, snmpForm);
        !notice.ok()) {
      out.notices.push_back(std::move(notice).error());
    }
  } catch (...) {
    // Its points may be half appended: the run is reported failed as a whole.
    out.err = platform::Error("loading metrics snmp");
  }
  return out;
}

Collected Get(std::chrono::nanoseconds snmpWithin, const platform::Clock& clock,
              SnmpTargetSet* snmp, SnmpForm snmpForm) {
  // The time first: it stands for the moment the run began.
  const Time timestamp = clock.wallNow();
  try {
    const platform::HostStats source = platform::HostStats::fromEnvironment();
    return Get(timestamp, source, snmpWithin, snmp, snmpForm);
  } catch (...) {
    // Whatever the cause (memory, most likely), the routine reports a failed
    // run and goes on.
    Collected failed;
    failed.err = platform::Error("loading metrics");
    return failed;
  }
}

}  // namespace metrics
