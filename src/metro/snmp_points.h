#pragma once
// The "snmp" collection module: the bindings of one scrape as points of the
// measurement "snmp".

#include <vector>

#include "metro/global_tags.h"
#include "metro/metric_point.h"
#include "platform/snmp/snmp_client.h"

namespace metro {

// One point per binding that carries a value: the field "value" (signed for
// Integer, unsigned for counters, gauges and ticks, text for octet strings,
// dotted text for OIDs and addresses, float for Opaque floats), the field
// "type" with the ASN.1 type's name, and the tag "oid". NULL and exception
// bindings give no point: they have no value to send.
std::vector<MetricPoint> snmpBindingPoints(const std::vector<platform::snmp::Binding>& pdus,
                                           Time timestamp, const Tags& tags);

// Scrapes snmpTarget() and converts what came back. Nothing while no target
// is set, and nothing when the scrape fails: the module never fails a run.
std::vector<MetricPoint> snmpPoints(Time timestamp, const Tags& tags);

}  // namespace metro
