#pragma once
// The debug dump of one metrics run, "metrics.txt": one line per field of
// every point, for a person to read on the host,
//   cpu_usage_idle{cpu:cpu-total,host:web01,id:...,os_type:server,} 97.25
// The "token" tag is left out: the file is readable by others.

#include <string>
#include <vector>

#include "metrics/metric_point.h"
#include "platform/result.h"

namespace metrics {

// The whole text: lines joined by newlines, none after the last.
std::string debugText(const std::vector<MetricPoint>& metrics);

// A float in the shortest form that reads back the same, with an exponent
// when the decimal exponent is below -4 or at least 6: 23.5, 1e+06,
// 3.2e-05, 123456.7, NaN, +Inf.
std::string shortFloatText(double value);

// Replaces `path` (in the working directory by default) with debugText;
// a new file gets rw-rw-rw- less the process's file-creation mask.
platform::Status WriteDebugFile(const std::vector<MetricPoint>& metrics,
                                const std::string& path = "metrics.txt");

}  // namespace metrics
