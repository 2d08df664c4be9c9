#pragma once
// The "snmp" collection module: the bindings of one scrape as points of the
// measurement "snmp".

#include <chrono>
#include <optional>
#include <vector>

#include "metrics/global_tags.h"
#include "metrics/metric_point.h"
#include "platform/snmp/snmp_client.h"

namespace metrics {

// One point per binding that carries a value, with the tag "oid", the field
// "type" (the ASN.1 type's name) and the value in a field named after its
// kind: "value" for integers (signed for Integer, unsigned for counters,
// gauges and ticks), "value_text" for octet strings and the dotted text of
// OIDs and addresses, "value_float" for Opaque floats. InfluxDB holds one
// type per field of a measurement and refuses a batch that mixes them, and a
// walk mixes them all; integers keep the plain name as they are what gets
// graphed. NULL and exception bindings give no point: no value to send.
std::vector<MetricPoint> snmpBindingPoints(const std::vector<platform::snmp::Binding>& pdus,
                                           Time timestamp, const Tags& tags);

// Scrapes snmpTarget() and converts what came back. Nothing while no target
// is set, and nothing when the scrape fails: the module never fails a run.
// The scrape ends within `within` when that is set (ScrapeLimits).
std::vector<MetricPoint> snmpPoints(Time timestamp, const Tags& tags,
                                    std::chrono::nanoseconds within = {});

// The "snmp" module's points appended to a collection run's, when snmp.yml
// set a target; nothing otherwise. The SNMP library is loaded at the first
// scrape; when it cannot be, the first call says so ("snmp: cannot load the
// SNMP library ...") and every call appends nothing, the other modules' points
// going on without SNMP.
platform::Status appendSnmpPoints(std::vector<MetricPoint>& points, Time timestamp,
                                  const Tags& tags, std::chrono::nanoseconds within = {});

}  // namespace metrics
