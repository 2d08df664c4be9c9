#include "inventory/os_installed_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "fixtures.h"
#include "testkit/fake_path.h"
#include "testkit/temp_dir.h"

using inventory::fixtureText;
using inventory::parseInstalledDate;
using inventory::rfc3339;

namespace {

// What the parser made of the text: the RFC 3339 form, "unchanged" for no
// birth-time line, or "error: " and the message.
std::string outcome(std::string_view statOutput) {
  const auto got = parseInstalledDate(statOutput);
  if (!got.ok()) return "error: " + got.error().message;
  if (!got->has_value()) return "unchanged";
  return rfc3339(**got);
}

}  // namespace

TEST(InstalledDate, StatOutputs) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"stat-en-birth", "2023-06-01T10:11:12.3456789+02:00"},
      {"stat-en-no-birth", "2004-07-01T12:00:00Z"},
      {"stat-fr-birth", "2022-12-24T23:59:58-05:30"},
      {"stat-fr-no-birth", "2004-07-01T12:00:00Z"},
      // A locale whose label is neither keeps the date the report had.
      {"stat-de-birth", "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(outcome(fixtureText(c.file)), c.want);
  }
}

// The offset is kept, and it is the instant that it names.
TEST(InstalledDate, KeepsTheInstantAndItsOffset) {
  const auto got = parseInstalledDate(" Birth: 2023-06-01 10:11:12 +0200\n");
  ASSERT_TRUE(got.ok() && got->has_value());
  using namespace std::chrono;
  EXPECT_EQ((*got)->seconds, sys_days(year(2023) / 6 / 1) + hours(8) + minutes(11) + seconds(12));
  EXPECT_EQ((*got)->offsetSeconds, 7200);
}

TEST(InstalledDate, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"empty output", "", "unchanged"},
      {"first labelled line wins", " Birth: 2020-01-02 03:04:05 +0000\n Birth: -\n",
       "2020-01-02T03:04:05Z"},
      {"label anywhere in the line", "xxBirthxx: 2020-01-02 03:04:05 +0000",
       "2020-01-02T03:04:05Z"},
      {"one to nine fraction digits", " Birth: 2020-01-02 03:04:05.5 +0000",
       "2020-01-02T03:04:05.5Z"},
      {"negative zero offset", " Birth: 2020-01-02 03:04:05 -0000", "2020-01-02T03:04:05Z"},
      {"two fields", " Birth: -", "2004-07-01T12:00:00Z"},
      {"five fields", " Birth: 2020-01-02 03:04:05 +00:00", "2004-07-01T12:00:00Z"},
      {"third field a dash", "Birth:x:-:y", "2004-07-01T12:00:00Z"},
      {"text after the offset", " Birth: 2020-01-02 03:04:05 +0000 UTC",
       "error: cannot read \"2020-01-02 03:04:05 +0000 UTC\" as a time "
       "\"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\""},
      {"ten fraction digits", " Birth: 2020-01-02 03:04:05.1234567891 +0000",
       "error: cannot read \"2020-01-02 03:04:05.1234567891 +0000\" as a time "
       "\"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\""},
      {"a dot without digits", " Birth: 2020-01-02 03:04:05. +0000",
       "error: cannot read \"2020-01-02 03:04:05. +0000\" as a time "
       "\"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\""},
      {"30 February", " Birth: 2021-02-30 03:04:05 +0000",
       "error: cannot read \"2021-02-30 03:04:05 +0000\" as a time "
       "\"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\""},
      {"hour 24", " Birth: 2021-02-03 24:04:05 +0000",
       "error: cannot read \"2021-02-03 24:04:05 +0000\" as a time "
       "\"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\""},
      {"offset without sign", " Birth: 2021-02-03 04:04:05 0100",
       "error: cannot read \"2021-02-03 04:04:05 0100\" as a time "
       "\"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\""},
      {"cut short", " Birth: 2021-02-03 04:04:0",
       "error: cannot read \"2021-02-03 04:04:0\" as a time "
       "\"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\""},
      {"binary", std::string("\xff\0Birth\0:\xfe:\x01:\x02", 14),
       "error: cannot read \"\xfe:\x01:\x02\" as a time "
       "\"YYYY-MM-DD hh:mm:ss[.fraction] ±hhmm\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

TEST(InstalledDate, LongJunkIsCutInTheError) {
  const std::string junk(5000, 'x');
  const auto got = parseInstalledDate("Birth:" + junk + ":" + junk + ":" + junk);
  ASSERT_FALSE(got.ok());
  EXPECT_LT(got.error().message.size(), 200u);
}

TEST(InstalledDate, RunsStatOnTheRoot) {
  testkit::FakePath path;
  path.addRecorder("stat", fixtureText("stat-en-birth"));
  const auto out = inventory::statRoot();
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(*out, fixtureText("stat-en-birth"));
  EXPECT_EQ(path.calls("stat"), "/\n");
}

// Output past the cap is dropped, not an error: what was kept is parsed.
TEST(InstalledDate, OutputCap) {
  testkit::FakePath path;
  path.add("stat", "echo ' Birth: -'; head -c 200000 /dev/zero");
  inventory::ProbeLimits small = inventory::kOSProbeLimits;
  small.outputLimit = 1024;
  const auto out = inventory::statRoot(small);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->size(), 1024u);
  EXPECT_EQ(outcome(*out), "2004-07-01T12:00:00Z");
}
