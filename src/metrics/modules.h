#pragma once
// The collection modules one by one, and a run over a given source and time;
// Get() in collect.h is a run over the host as it is now.

#include <string_view>
#include <vector>

#include "metrics/collect.h"
#include "metrics/global_tags.h"
#include "metrics/metric_point.h"
#include "platform/host/host_stats.h"

namespace metrics {

// The points of one module (one piece of Get's run) ("cpu", "disk", "diskio", "mem", "net",
// "swap"), each starting with `globalTags`. A module whose statistics cannot be read, and a name
// that is no module, give no points.
std::vector<MetricPoint> modulePoints(std::string_view name, Time timestamp,
                                      const platform::HostStats& source, const Tags& globalTags);
// The same with a copy of GlobalTags() taken now.
std::vector<MetricPoint> modulePoints(std::string_view name, Time timestamp,
                                      const platform::HostStats& source);

// One run: every module of validMetrics() in turn, all points stamped
// `timestamp`, in module order, then those of the targets of `snmp` (none
// when null) within `snmpWithin`, in the form `snmpForm` asks. Safe to call
// from several threads.
Collected Get(Time timestamp, const platform::HostStats& source,
              std::chrono::nanoseconds snmpWithin = {}, SnmpTargetSet* snmp = nullptr,
              SnmpForm snmpForm = SnmpForm::Points);

}  // namespace metrics
