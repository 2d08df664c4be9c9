// The tally behind the log of a metrics database outage, on run start times
// that wobble the way a loaded host's do.

#include "metrics/write_outage.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Runs every 5 s, each started a few milliseconds late, sometimes more and
// sometimes less than the one a minute before: the minute's entry comes with
// the run due at the minute, whichever way its start wobbled, never sooner.
TEST(WriteOutage, TheMinutesEntryComesWithTheRunDueAtTheMinute) {
  metrics::WriteOutage outage;
  const platform::SteadyTime t0{};
  const std::chrono::milliseconds late[] = {9ms, 3ms, 7ms, 2ms, 12ms};
  std::vector<std::pair<int, std::int64_t>> entries;  // run, writes it counts
  for (int run = 0; run <= 26; ++run) {
    const auto start = t0 + run * 5s + late[run % 5];
    if (auto counted = outage.failed("failed doing req: refused", start, false))
      entries.emplace_back(run, *counted);
  }
  EXPECT_EQ(entries, (std::vector<std::pair<int, std::int64_t>>{{0, 1}, {12, 12}, {24, 12}}));
  const auto end = outage.sent();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->heldBack, 2);  // runs 25 and 26
  EXPECT_EQ(end->lastText, "failed doing req: refused");
  EXPECT_FALSE(outage.sent());
}

}  // namespace
