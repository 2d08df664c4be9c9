/*
 * Checks durationText and parseDuration, which turn a nanosecond count into text such as
 * `1h2m3.004s` and back, up to the ends of the 64-bit range. The parser also takes forms that the
 * writer does not produce, and names the reason when it refuses one.
 */
#include "platform/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

using platform::Duration;
using platform::durationText;
using platform::parseDuration;
using namespace std::chrono_literals;

// Below one second a single unit is used, so 1100ns gives 1.1µs. From one minute on the smaller
// units stay even when zero, as in 3h0m0s. The lowest value ends in 808, one more than the
// highest, so its magnitude does not fit the signed type.
TEST(DurationText, Formats) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {800ns, "800ns"},
      {1100ns, "1.1µs"},
      {12500ns, "12.5µs"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {10min, "10m0s"},
      {15min, "15m0s"},
      {3h, "3h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(durationText(c.in), c.want) << c.in.count();
  }
}

// Only zero may stand without a unit, with or without a sign.
TEST(DurationText, ParsesWhatItWritesAndCommonForms) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"-0", 0ns},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"+5s", 5s},
      {"-1.5s", -1500ms},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2µs", 2us},
      {"12.5µs", 12500ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3.004s", 1h + 2min + 3004ms},
      {"3h0m0s", 3h},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// A trailing blank counts as part of the unit, hence the unknown unit "s ". 9999999999h is about
// 3.6e22 ns, far above the limit of about 9.2e18.
TEST(DurationText, RejectsWithReason) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"abc", "invalid duration \"abc\""},
      {"1", "missing unit in duration \"1\""},
      {"10", "missing unit in duration \"10\""},
      {"5d", "unknown unit \"d\" in duration \"5d\""},
      {".s", "invalid duration \".s\""},
      {"-", "invalid duration \"-\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {"9999999999h", "invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message, c.want);
  }
}
