#pragma once
// One snapshot of the host: CPU, file systems, disk I/O, memory, network and
// swap, as metric points sharing one timestamp.

#include <chrono>
#include <string>
#include <vector>

#include "metrics/metric_point.h"
#include "metrics/snmp_health.h"
#include "metrics/snmp_points.h"
#include "metrics/snmp_target_set.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace metrics {

// "cpu", "disk", "diskio", "mem", "net", "swap", in this order.
const std::vector<std::string>& validMetrics();

// One collection run: the six modules one after the other, their points in
// module order.
// A module whose statistics cannot be read contributes nothing; the error
// names a module that stored no result at all ("loading metrics <name>"),
// and the points of the others come with it. Nothing is thrown: a failure of
// any step is the run's error. The targets of `snmp` (none when null) are
// scraped after the six; each scrape ends within `snmpWithin` (the metrics
// interval; zero: their own deadlines only).
// `notices` are failures that cost the run nothing but one module's points
// and that an operator must act on: each is given
// once per process, to be logged. `changes` say which SNMP targets started
// failing or answer again, to be logged at their level. The points'
// timestamp is `clock`'s wall time at the start of the run. The SNMP points
// come as `snmpForm` says: after the others in `points`, or as line text in
// `lines` (one piece per target, in target order), which a writer sends
// after the lines of `points`.
struct Collected {
  std::vector<MetricPoint> points;
  std::vector<std::string> lines = {};
  platform::Status err;
  std::vector<platform::Error> notices = {};
  std::vector<LogNote> changes = {};
};
Collected Get(std::chrono::nanoseconds snmpWithin = {},
              const platform::Clock& clock = platform::systemClock(), SnmpTargetSet* snmp = nullptr,
              SnmpForm snmpForm = SnmpForm::Points);

}  // namespace metrics
