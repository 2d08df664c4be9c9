#include "inventory/report_time.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace inventory {

std::string rfc3339(const ReportTime& t) {
  using namespace std::chrono;
  const auto local = t.seconds + seconds(t.offsetSeconds);
  const auto day = floor<days>(local);
  const year_month_day ymd(day);
  const hh_mm_ss hms(local - day);

  char buf[80];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string text(buf, static_cast<size_t>(n));
  if (t.nanoseconds != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanoseconds));
    std::string fraction(buf, static_cast<size_t>(n));
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  if (t.offsetSeconds == 0) return text + "Z";
  const int off = std::abs(t.offsetSeconds) / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', off / 60,
                    off % 60);
  return text + std::string(buf, static_cast<size_t>(n));
}

ReportTime localReportTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  ReportTime out;
  out.seconds = std::chrono::sys_seconds(secs.time_since_epoch());
  out.nanoseconds =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  const time_t tt = std::chrono::system_clock::to_time_t(secs);
  struct tm local {};
  if (::localtime_r(&tt, &local) != nullptr)
    out.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  return out;
}

std::string localZoneAbbreviation(std::chrono::system_clock::time_point t) {
  const time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (::localtime_r(&tt, &local) == nullptr || local.tm_zone == nullptr) return "UTC";
  return local.tm_zone;
}

}  // namespace inventory
