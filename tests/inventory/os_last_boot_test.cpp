#include "inventory/os_last_boot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fixtures.h"
#include "testkit/fake_path.h"
#include "testkit/temp_dir.h"
#include "testkit/zone_for_test.h"

using inventory::fixtureText;
using inventory::LocalMinute;
using inventory::parseWhoBoot;
using inventory::rfc3339;
using testkit::ZoneForTest;

namespace {

// What lastBootTime made of who's output: the RFC 3339 form, "unchanged",
// or "error: " and the message.
std::string outcome(std::string_view whoOutput, const std::string& procStat) {
  const auto got = inventory::lastBootTime(whoOutput, procStat);
  if (!got.ok()) return "error: " + got.error().message;
  if (!got->has_value()) return "unchanged";
  return rfc3339(**got);
}

}  // namespace

TEST(WhoBoot, FieldRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<LocalMinute> want;  // none: no record
  } cases[] = {
      {"coreutils layout, five fields", fixtureText("who-b-iso"), LocalMinute{2024, 3, 10, 8, 30}},
      {"four fields", "boot x 2023-12-31 23:59\n", LocalMinute{2023, 12, 31, 23, 59}},
      {"white space around the whole output", "\n\t system boot 1999-01-01 00:00 \r\n",
       LocalMinute{1999, 1, 1, 0, 0}},
      {"no boot record", fixtureText("who-b-empty"), std::nullopt},
      {"C-locale month names", fixtureText("who-b-c-locale"), std::nullopt},
      {"single-digit day padded in the C locale", "system boot  Mar  1 08:30", std::nullopt},
      {"three fields", "2024-03-10 08:30 x", std::nullopt},
      {"two records", "system boot  2024-03-10 08:30\nsystem boot  2024-03-11 08:30", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseWhoBoot(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(WhoBoot, UnreadableRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantError;
  } cases[] = {
      {"seconds too", "system boot  2024-03-10 08:30:15",
       "cannot read \"2024-03-10 08:30:15\" as a time \"YYYY-MM-DD hh:mm\""},
      {"slashes", "system boot  2024/03/10 08:30",
       "cannot read \"2024/03/10 08:30\" as a time \"YYYY-MM-DD hh:mm\""},
      {"month 13", "system boot  2024-13-10 08:30",
       "cannot read \"2024-13-10 08:30\" as a time \"YYYY-MM-DD hh:mm\""},
      {"29 February of a common year", "system boot  2023-02-29 08:30",
       "cannot read \"2023-02-29 08:30\" as a time \"YYYY-MM-DD hh:mm\""},
      {"minute 60", "system boot  2024-03-10 08:60",
       "cannot read \"2024-03-10 08:60\" as a time \"YYYY-MM-DD hh:mm\""},
      {"a tab inside a field", "system boot  2024-03-10\t08:30 x",
       "cannot read \"2024-03-10\t08:30 x\" as a time \"YYYY-MM-DD hh:mm\""},
      {"binary", std::string("a b \xff\0 \x01", 8),
       "cannot read \"" + std::string("\xff\0 \x01", 4) + "\" as a time \"YYYY-MM-DD hh:mm\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseWhoBoot(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.wantError);
  }
}

// who prints the host's local time; the report carries the instant.
TEST(LastBoot, ReadsTheRecordInTheLocalZone) {
  testkit::TempDir dir;
  const std::string noProcStat = (dir / "missing").string();
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-03-10T08:30:00Z"},
      {"<+02>-2", "2024-03-10T06:30:00Z"},  // two hours ahead of UTC
      {"<-0530>5:30", "2024-03-10T14:00:00Z"},
      // Central Europe: winter time in March before the last Sunday.
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-03-10T07:30:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneForTest zone(c.tz);
    EXPECT_EQ(outcome(fixtureText("who-b-iso"), noProcStat), c.want);
  }
  // Summer time applies to a summer boot.
  ZoneForTest zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(outcome("system boot  2024-07-01 08:30", noProcStat), "2024-07-01T06:30:00Z");
}

// Without a boot record the kernel's boot time stands in; without that too,
// the report keeps what it had.
TEST(LastBoot, KernelBootTimeWithoutARecord) {
  ZoneForTest zone("<+02>-2");  // must not shift the kernel's UTC count
  testkit::TempDir dir;
  const auto procStat = dir.write("stat", "cpu 1 2 3\nbtime 1710059400\nprocesses 9\n");
  const auto noBtime = dir.write("stat-without-btime", "cpu 1 2 3\n");
  const auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string who;
    std::string procStat;
    const char* want;
  } cases[] = {
      {"empty output", fixtureText("who-b-empty"), procStat.string(), "2024-03-10T08:30:00Z"},
      {"C-locale record", fixtureText("who-b-c-locale"), procStat.string(), "2024-03-10T08:30:00Z"},
      {"no btime line", "", noBtime.string(), "unchanged"},
      {"no file", "", (dir / "missing").string(), "unchanged"},
      {"a FIFO in its place", "", fifo, "unchanged"},
      // A record that is there but unreadable is an error, not a fallback.
      {"unreadable record", "system boot  2024-03-10 8:30", procStat.string(),
       "error: cannot read \"2024-03-10 8:30\" as a time \"YYYY-MM-DD hh:mm\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.who, c.procStat), c.want);
  }
}

TEST(LastBoot, RunsWhoWithBootFlag) {
  testkit::FakePath path;
  path.addRecorder("who", fixtureText("who-b-iso"));
  const auto out = inventory::whoBoot();
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, fixtureText("who-b-iso"));
  EXPECT_EQ(path.calls("who"), "-b\n");
}

// The real program on this machine: whatever it prints, the step gives a
// time (the record or the kernel's) and never an error.
TEST(LastBoot, RealWhoAndKernel) {
  const auto out = inventory::whoBoot();
  if (!out.ok()) GTEST_SKIP() << "who is not usable here: " << out.error().message;
  const auto got = inventory::lastBootTime(*out);
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_LT((*got)->seconds, std::chrono::system_clock::now());
}
