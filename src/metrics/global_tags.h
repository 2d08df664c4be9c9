#pragma once
// The tags every metric point carries: "host", "os_type", "token" and "id",
// written by the scheduler before it starts the metrics routine and read by
// every collection.

#include <map>
#include <string>

namespace metrics {

using Tags = std::map<std::string, std::string>;

// A copy of the table as it is now (empty until the scheduler fills it).
Tags GlobalTags();

// Sets one tag. The scheduler writes only while no metrics routine runs, but
// a "report" event may read at any time, so the table takes a lock anyway:
// it is copied once per run, never per point.
void setGlobalTag(const std::string& key, const std::string& value);

}  // namespace metrics
