#include "inventory/os_last_boot.h"

#include <chrono>
#include <ctime>

#include "inventory/os_text.h"

namespace inventory {

platform::Result<std::string> whoBoot(const ProbeLimits& limits) {
  return runProbe("who", {"-b"}, limits);
}

platform::Result<std::optional<LocalMinute>> parseWhoBoot(std::string_view output) {
  const auto fields = splitAll(trimSpace(output), ' ');
  std::string text;
  if (fields.size() == 4) {
    text = std::string(fields[2]) + " " + std::string(fields[3]);
  } else if (fields.size() == 5) {
    text = std::string(fields[3]) + " " + std::string(fields[4]);
  } else {
    return std::optional<LocalMinute>();
  }

  std::string_view rest = text;
  LocalMinute t;
  const bool shaped = takeDigits(rest, 4, t.year) && takeChar(rest, '-') &&
                      takeDigits(rest, 2, t.month) && takeChar(rest, '-') &&
                      takeDigits(rest, 2, t.day) && takeChar(rest, ' ') &&
                      takeDigits(rest, 2, t.hour) && takeChar(rest, ':') &&
                      takeDigits(rest, 2, t.minute) && rest.empty();
  const std::chrono::year_month_day date{std::chrono::year(t.year),
                                         std::chrono::month(static_cast<unsigned>(t.month)),
                                         std::chrono::day(static_cast<unsigned>(t.day))};
  if (!shaped || !date.ok() || t.hour > 23 || t.minute > 59) {
    return platform::Error("cannot read " + quoteForError(text) +
                           " as a time \"YYYY-MM-DD hh:mm\"");
  }
  return std::optional(t);
}

platform::Result<ReportTime> localMinuteToUtc(const LocalMinute& local) {
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_isdst = -1;  // the zone's rules decide whether summer time applies
  // mktime returns -1 for a time it cannot place, which is also the valid
  // answer for 1969-12-31 23:59:59 UTC; no host booted then.
  const std::time_t when = std::mktime(&tm);
  if (when == static_cast<std::time_t>(-1)) {
    return platform::Error("cannot place the boot time in the local time zone");
  }
  ReportTime t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(when));
  return t;
}

platform::Result<std::optional<ReportTime>> lastBootTime(std::string_view whoOutput,
                                                         const std::string& procStat) {
  auto record = parseWhoBoot(whoOutput);
  if (!record.ok()) return record.error();
  if (record->has_value()) {
    auto t = localMinuteToUtc(**record);
    if (!t.ok()) return t.error();
    return std::optional(*t);
  }
  // Containers and hosts without login records have no boot entry; the
  // kernel always knows. When even that fails the caller keeps its value.
  auto kernel = platform::kernelBootTime(procStat);
  if (!kernel.ok()) return std::optional<ReportTime>();
  ReportTime t;
  t.seconds = *kernel;
  return std::optional(t);
}

}  // namespace inventory
