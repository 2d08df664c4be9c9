#pragma once
// When the host last booted: the boot record `who -b` prints, or, when
// there is none, the kernel's own boot time.

#include <optional>
#include <string>
#include <string_view>

#include "inventory/report_time.h"
#include "inventory/run_probe.h"
#include "platform/host/boot_time.h"
#include "platform/result.h"

namespace inventory {

// A wall-clock time to the minute, in whatever zone printed it.
struct LocalMinute {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  friend bool operator==(const LocalMinute&, const LocalMinute&) = default;
};

// Runs `who -b`.
platform::Result<std::string> whoBoot(const ProbeLimits& limits = kOSProbeLimits);

// The boot record's date and time. The trimmed output split at every single
// space gives, with four fields, the third and fourth, with five the fourth
// and fifth ("system boot  2024-03-10 08:30" is five, one of them empty),
// read as "YYYY-MM-DD hh:mm". std::nullopt for any other count: no record
// (empty output), or a layout this reading does not know, such as the
// "Mar 10 08:30" that who prints in the C locale. An error when the fields
// are there but do not read as that date.
platform::Result<std::optional<LocalMinute>> parseWhoBoot(std::string_view output);

// The UTC instant of `local` read in the process's time zone (TZ, else
// /etc/localtime): who prints local time, and the report wants the moment.
// In a repeated hour at a change of offset the C library picks one of the
// two; a time skipped by a change moves forward by the change.
platform::Result<ReportTime> localMinuteToUtc(const LocalMinute& local);

// The last boot time from who's output: its record in local time, or,
// without one, the "btime" of `procStat`. std::nullopt when neither gives a
// time (the caller keeps the one it had); an error when the record is there
// but unreadable.
platform::Result<std::optional<ReportTime>> lastBootTime(
    std::string_view whoOutput, const std::string& procStat = platform::kProcStatPath);

}  // namespace inventory
