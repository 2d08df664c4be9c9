#pragma once
// The InfluxDB 1.x line protocol: one line per point,
//   measurement,tag=value,... field=value,... nanoseconds\n
// Lines are appended to a buffer the caller owns, so a writer can hand them
// to the compressor a few at a time without building the whole body first.

#include <string>
#include <vector>

#include "metrics/metric_point.h"

namespace metrics {

// Appends the line of `point` with its newline. A point that cannot be
// written (empty measurement, one that starts with "#" or NUL, no field left
// after the unwritable ones are dropped) appends nothing. Returns whether a
// line was written.
bool appendLine(std::string& out, const MetricPoint& point);

// The lines of all points, in order.
std::string lineProtocol(const std::vector<MetricPoint>& points);

// A float the way the protocol wants it: plain decimal, never an exponent,
// with the fewest digits that read back to the same value (1000000,
// 0.000032, 23.5). NaN and infinities have no form; the caller drops them.
void appendPlainFloat(std::string& out, double value);

}  // namespace metrics
