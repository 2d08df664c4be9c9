/*
 * Checks how the boot time is taken from the `btime` line of text laid out like /proc/stat, first
 * from strings through parseKernelBootTime and then from files through kernelBootTime. Malformed
 * text, missing files and anything but a regular file must give an error, never a made-up time.
 */
#include "platform/host/boot_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testkit/temp_dir.h"

using platform::kernelBootTime;
using platform::parseKernelBootTime;

// Shaped like a real /proc/stat (two CPUs, a shortened intr line).
constexpr const char* kProcStat =
    "cpu  4705 356 584 3699176 23060 0 277 0 0 0\n"
    "cpu0 1393 280 234 1841720 12101 0 180 0 0 0\n"
    "cpu1 3312 76 350 1857456 10959 0 97 0 0 0\n"
    "intr 114930548 113199788 3 0 5 263 0 4 0 1 0 0 0 0 0 0 0 0\n"
    "ctxt 1990473\n"
    "btime 1702620000\n"
    "processes 2915\n"
    "procs_running 1\n"
    "procs_blocked 0\n"
    "softirq 40960 0 11018 9 11262 2510 0 28 6786 0 9347\n";

// The key must start a line and be followed by a positive whole number and nothing else. So `btime
// 12x` is refused rather than read as 12, and a value too large for the type is an error rather
// than a wrapped number.
TEST(KernelBootTime, ParsesTheBtimeLineOnly) {
  struct Case {
    const char* name;
    // A std::string, since the binary case holds zero bytes: its 12 bytes are counted out, where a
    // C string would end at the first.
    std::string text;
    std::optional<long long> want;  // none: an error
  } cases[] = {
      {"real layout", kProcStat, 1702620000},
      {"last line without a newline", "ctxt 1\nbtime 42", 42},
      // A number elsewhere must not be taken for the boot time.
      {"no btime line", "cpu 1 2 3\nintr 1702620000\n", std::nullopt},
      {"key inside another line", "xbtime 5\n", std::nullopt},
      {"empty value", "btime \n", std::nullopt},
      {"not a number", "btime soon\n", std::nullopt},
      {"trailing junk", "btime 12x\n", std::nullopt},
      {"zero", "btime 0\n", std::nullopt},
      {"negative", "btime -5\n", std::nullopt},
      {"overflow", "btime 99999999999999999999999\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"binary", std::string("\0\xff\nbtime\0 1\n", 12), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseKernelBootTime(c.text);
    // The mismatch may also be an unexpected success, which has no error to print, hence the check
    // before the message is read.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message);
    if (c.want) {
      // The time counts whole seconds since the epoch, so `btime 42` gives 42.
      EXPECT_EQ(got->time_since_epoch().count(), *c.want);
    }
  }
}

TEST(KernelBootTime, ReadsTheFileAndRefusesOtherKinds) {
  testkit::TempDir dir;
  const auto stat = dir.write("stat", kProcStat);
  const auto got = kernelBootTime(stat.string());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->time_since_epoch().count(), 1702620000);

  // A FIFO would block a plain open until a writer came; it must fail now.
  const auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto fromFifo = kernelBootTime(fifo);
  ASSERT_FALSE(fromFifo.ok());
  EXPECT_EQ(fromFifo.error().message, "read " + fifo + ": not a regular file");

  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  // Linux lets a directory be opened for reading, so the refusal cannot be left to the open call.
  EXPECT_FALSE(kernelBootTime(folder.string()).ok());

  const auto missing = (dir / "missing").string();
  const auto fromMissing = kernelBootTime(missing);
  ASSERT_FALSE(fromMissing.ok());
  EXPECT_EQ(fromMissing.error().message, "open " + missing);
  EXPECT_EQ(fromMissing.error().cause, "No such file or directory");
}

// The real file of this machine has a boot time in the past.
TEST(KernelBootTime, RealProcStat) {
  const auto got = kernelBootTime();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_LT(*got, std::chrono::system_clock::now());
}
