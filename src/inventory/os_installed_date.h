#pragma once
// When the system was installed, read from the birth time of the root
// directory as `stat /` prints it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "inventory/report_time.h"
#include "inventory/run_probe.h"
#include "platform/result.h"

namespace inventory {

// The date reported when the file system keeps no birth times:
// 2004-07-01 12:00 UTC, the value the server has always received for them.
inline constexpr ReportTime kUnknownInstalledDate{
    std::chrono::sys_days(std::chrono::year(2004) / 7 / 1) + std::chrono::hours(12), 0, 0};

// Runs `stat /`; its output in any locale.
platform::Result<std::string> statRoot(const ProbeLimits& limits = kOSProbeLimits);

// The birth time in `stat /` output. The first line holding "Birth" (or
// "Créé", the French label) is trimmed and split at ":"; four fields whose
// third is not "-" are joined back and read as
// "YYYY-MM-DD hh:mm:ss[.1-9 digits] ±hhmm", keeping that offset; any other
// shape (a "-" value, another layout) gives kUnknownInstalledDate.
// std::nullopt when no line is labelled so (another locale): the caller
// keeps the date it had. An error when the joined text does not read as a
// time.
platform::Result<std::optional<ReportTime>> parseInstalledDate(std::string_view statOutput);

}  // namespace inventory
