#include "inventory/report_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testkit/zone_for_test.h"

TEST(ReportTime, Rfc3339) {
  using namespace std::chrono;
  const sys_seconds june = sys_days(year(2023) / 6 / 1) + hours(8) + minutes(11) + seconds(12);
  struct Case {
    const char* name;
    inventory::ReportTime t;
    const char* want;
  } cases[] = {
      {"zero time", {}, "0001-01-01T00:00:00Z"},
      {"UTC, no fraction", {june, 0, 0}, "2023-06-01T08:11:12Z"},
      {"trailing zeros of the fraction dropped",
       {june, 345678900, 0},
       "2023-06-01T08:11:12.3456789Z"},
      {"one nanosecond", {june, 1, 0}, "2023-06-01T08:11:12.000000001Z"},
      {"written in its own offset", {june, 500000000, 7200}, "2023-06-01T10:11:12.5+02:00"},
      {"negative offset across midnight",
       {june, 0, -(9 * 3600 + 30 * 60)},
       "2023-05-31T22:41:12-09:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inventory::rfc3339(c.t), c.want);
  }
  EXPECT_TRUE(inventory::ReportTime{}.isZero());
  EXPECT_FALSE((inventory::ReportTime{june, 0, 0}).isZero());
}

// A report taken on a host outside UTC carries that host's offset, whole
// hours or not, east or west, and names the zone.
TEST(ReportTime, LocalTimeCarriesTheHostsOffset) {
  using namespace std::chrono;
  const auto when =
      sys_days(year(2023) / 6 / 1) + hours(8) + minutes(11) + seconds(12) + milliseconds(250);
  struct Case {
    const char* tz;
    const char* zone;
    const char* want;
  } cases[] = {
      {"EET-2", "EET", "2023-06-01T10:11:12.25+02:00"},
      {"IST-5:30", "IST", "2023-06-01T13:41:12.25+05:30"},
      {"NST3:30", "NST", "2023-06-01T04:41:12.25-03:30"},
      {"UTC0", "UTC", "2023-06-01T08:11:12.25Z"},
  };
  for (const auto& c : cases) {
    testkit::ZoneForTest zone(c.tz);
    const inventory::ReportTime t = inventory::localReportTime(when);
    EXPECT_EQ(inventory::rfc3339(t), c.want) << c.tz;
    EXPECT_EQ(t.seconds, floor<seconds>(when)) << c.tz;
    EXPECT_EQ(inventory::localZoneAbbreviation(when), c.zone) << c.tz;
  }
}
