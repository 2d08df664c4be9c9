#pragma once
// A time as the inventory report carries it: an instant with the zone offset
// it was read with, so "2023-06-01 10:11:12 +0200" goes out with its +02:00.

#include <chrono>
#include <cstdint>
#include <string>

namespace inventory {

struct ReportTime {
  // 0001-01-01T00:00:00Z, the value of a time no probe has set. Whole
  // seconds plus nanoseconds, as 64-bit nanoseconds alone end in 1677.
  static constexpr std::chrono::sys_seconds kZero =
      std::chrono::sys_days(std::chrono::year(1) / 1 / 1);

  std::chrono::sys_seconds seconds = kZero;  // the instant, UTC
  std::int32_t nanoseconds = 0;              // 0 to 999999999
  std::int32_t offsetSeconds = 0;            // east of UTC, as it is written

  bool isZero() const { return seconds == kZero && nanoseconds == 0; }
  friend bool operator==(const ReportTime&, const ReportTime&) = default;
};

// RFC 3339 with the offset ("Z" when it is zero) and a fraction of seconds
// only when there is one, its trailing zeros dropped:
// "2023-06-01T10:11:12.3456+02:00", "0001-01-01T00:00:00Z".
std::string rfc3339(const ReportTime& t);

// The moment `t` as the report writes times taken on this host: with the
// local zone's offset, and that zone's abbreviation (for example "CET").
ReportTime localReportTime(std::chrono::system_clock::time_point t);
std::string localZoneAbbreviation(std::chrono::system_clock::time_point t);

}  // namespace inventory
