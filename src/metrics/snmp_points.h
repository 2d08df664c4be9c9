#pragma once
// The "snmp" collection module: the bindings of each target's scrape as
// points of the measurement "snmp", and the scrape itself as a point of
// "snmp_scrape".

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "metrics/global_tags.h"
#include "metrics/metric_point.h"
#include "metrics/snmp_health.h"
#include "metrics/snmp_run.h"
#include "metrics/snmp_target_set.h"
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

// The form a run's SNMP points take: objects, for whoever reads them point
// by point (the debug dump, tests); or line text, made on the scraping
// thread as each target's scrape ends, its bindings dropped there: a run of
// many targets then holds a few kilobytes of text per target, not all their
// bindings and point objects until the last scrape is in.
enum class SnmpForm { Points, Lines };

// A target's points in a run, each with the tag "target" (as written in
// snmp.yml): its bindings' points when the scrape succeeded, then one point
// "snmp_scrape" with "ok", "duration_ms", "packets", "retries", "values"
// (bindings received) and, when it failed, "error" (snmpCause).
std::vector<MetricPoint> targetPoints(const SnmpTarget& target, const TargetScrape& scrape,
                                      Time timestamp, const Tags& tags);

// The same points as line text, appended to `out` one at a time.
void appendTargetLines(std::string& out, const SnmpTarget& target, const TargetScrape& scrape,
                       Time timestamp, const Tags& tags);

// Scrapes every one of `targets` (scrapeTargets) and gives their points in
// target order; nothing for no target. A failed scrape fails no run. Each
// scrape ends within `within` when that is set.
std::vector<MetricPoint> snmpPoints(const SnmpTargets& targets, Time timestamp, const Tags& tags,
                                    std::chrono::nanoseconds within = {});

// The "snmp" module's points appended to a collection run's, when snmp.yml
// set targets in `set`; nothing otherwise: to `points` (SnmpForm::Points) or
// as one piece of line text per target, in target order, to `lines`
// (SnmpForm::Lines). `notes` gets the changes of the targets' health
// (set.health()). A target that fails costs its own points only: its
// snmp_scrape point says why, and the run goes on.
platform::Status appendSnmpPoints(std::vector<MetricPoint>& points, std::vector<std::string>& lines,
                                  std::vector<LogNote>& notes, SnmpTargetSet& set, Time timestamp,
                                  const Tags& tags, std::chrono::nanoseconds within = {},
                                  SnmpForm form = SnmpForm::Points);

}  // namespace metrics
