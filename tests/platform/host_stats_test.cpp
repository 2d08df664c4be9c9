#include "platform/host/host_stats.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host/proc_text.h"
#include "testkit/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(HostRoots, ComeFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* proc;  // nullptr: unset
    const char* host;
    std::string wantProc, wantHost;
  } cases[] = {
      {"unset", nullptr, nullptr, "/proc", ""},
      {"empty", "", "", "/proc", ""},
      {"container layout", "/host/proc", "/host", "/host/proc", "/host"},
      {"trailing slashes", "/host/proc/", "/host//", "/host/proc", "/host"},
      {"root as prefix is none", nullptr, "/", "/proc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const char* name, const char* value) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("TARVELO_PROC_ROOT", c.proc);
    set("TARVELO_HOST_ROOT", c.host);
    const HostRoots roots = hostRootsFromEnvironment();
    EXPECT_EQ(roots.proc, c.wantProc);
    EXPECT_EQ(roots.host, c.wantHost);
  }
  ::unsetenv("TARVELO_PROC_ROOT");
  ::unsetenv("TARVELO_HOST_ROOT");
}

// statvfs stand-in: fails for "/fail" paths, hangs on "/hung" ones until the
// test ends, answers at once elsewhere; records what it was asked. A "/hung"
// path asked on the test's own thread, without a deadline, fails at once
// instead of hanging the test.
struct FakeFs {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> asked;
  const std::thread::id testThread = std::this_thread::get_id();

  static FsStatFn fn(const std::shared_ptr<FakeFs>& self) {
    return [self](const std::string& path) -> Result<FsStats> {
      {
        std::lock_guard lock(self->mutex);
        self->asked.push_back(path);
      }
      if (path.find("/fail") != std::string::npos) return Error("statvfs " + path + ": EIO");
      if (path.find("/hung") != std::string::npos) {
        if (std::this_thread::get_id() == self->testThread)
          return Error("statvfs " + path + ": asked without a deadline");
        self->released.wait();
      }
      return FsStats{1024, 10, 5, 4};
    };
  }
};

TEST(HostStats, DiskUsageLeavesOutExcludedFailingAndHungFileSystems) {
  testkit::TempDir proc;
  proc.write("self/mountinfo",
             "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
             "2 1 0:2 / /run rw - tmpfs tmpfs rw\n"
             "3 1 0:3 / /net rw - autofs systemd-1 rw\n"
             "4 1 0:4 / /mnt/fail rw - nfs4 a.invalid:/x rw\n"
             "5 1 0:5 / /mnt/hung rw - nfs4 b.invalid:/y rw\n"
             "6 1 8:2 / /srv rw - xfs /dev/sda2 rw\n"
             // A disk beneath the hung server: reached through it.
             "7 5 8:3 / /mnt/hung/disk rw - ext4 /dev/sdb1 rw\n");
  auto fs = std::make_shared<FakeFs>();
  FsUsageProber prober({.statFn = FakeFs::fn(fs), .deadline = 200ms});
  const HostStats stats({.proc = proc.str(), .host = "/hostfs"}, prober);

  constexpr std::string_view exclude[] = {"tmpfs"};
  const auto list = stats.diskUsage(exclude);
  ASSERT_TRUE(list.ok()) << list.error().message;
  ASSERT_EQ(list->usage.size(), 2u);
  ASSERT_EQ(list->partitions.size(), 2u);
  EXPECT_EQ(list->usage[0].path, "/");
  EXPECT_EQ(list->usage[0].fsType, "ext4");
  EXPECT_EQ(list->usage[0].total, 10240u);
  EXPECT_EQ(list->partitions[0]->device, "/dev/sda1");
  EXPECT_EQ(list->usage[1].path, "/srv");
  EXPECT_EQ(list->partitions[1]->device, "/dev/sda2");
  {
    // In any order: on a loaded machine a helper thread may start late, so
    // an answer can come after the next question.
    std::lock_guard lock(fs->mutex);
    auto asked = fs->asked;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"/hostfs/", "/hostfs/mnt/fail", "/hostfs/mnt/hung",
                                               "/hostfs/mnt/hung/disk", "/hostfs/srv"}));
  }
  EXPECT_TRUE(prober.isStuck("/hostfs/mnt/hung"));
  EXPECT_TRUE(prober.isStuck("/hostfs/mnt/hung/disk"));

  // The next run skips the hung mount without asking it again.
  ASSERT_TRUE(stats.diskUsage(exclude).ok());
  {
    std::lock_guard lock(fs->mutex);
    EXPECT_EQ(std::count(fs->asked.begin(), fs->asked.end(), "/hostfs/mnt/hung"), 1);
  }
  fs->release.set_value();
  EXPECT_TRUE(prober.waitIdle(10s));

  EXPECT_FALSE(HostStats({.proc = proc.str() + "/none"}, prober).diskUsage(exclude).ok());
}

TEST(HostStats, EachReadingFailsAloneOnAMissingOrOddFile) {
  testkit::TempDir proc;
  const HostStats stats({.proc = proc.str()});
  // A kernel without disk statistics has no devices to report, which is no error.
  auto io = stats.diskIoCounters();
  ASSERT_TRUE(io.ok()) << io.error().message;
  EXPECT_TRUE(io->empty());
  EXPECT_FALSE(stats.cpuTimes().ok());
  EXPECT_FALSE(stats.virtualMemory().ok());
  EXPECT_FALSE(stats.swapMemory().ok());
  EXPECT_FALSE(stats.netIoCounters().ok());

  // Something that is not a file in a counter file's place is an error, and a
  // FIFO there cannot hang the run.
  std::filesystem::create_directories(proc / "diskstats");
  ASSERT_EQ(::mkfifo((proc / "stat").c_str(), 0600), 0);
  EXPECT_FALSE(stats.diskIoCounters().ok());
  const auto cpu = stats.cpuTimes();
  ASSERT_FALSE(cpu.ok());
  EXPECT_EQ(cpu.error().message, "read " + proc.str() + "/stat: not a regular file");
}

// Within one run memory and swap come from the same reading, even when the
// counters move in between; a source kept across runs reads them anew.
TEST(HostStats, ARunCopyReadsTheMemoryCountersOnce) {
  testkit::TempDir proc;
  const auto counters = [&proc](int swapFreeKb) {
    proc.write("meminfo",
               "MemTotal: 1000 kB\nMemFree: 400 kB\nMemAvailable: 600 kB\n"
               "SwapTotal: 100 kB\nSwapFree: " +
                   std::to_string(swapFreeKb) + " kB\n");
  };
  counters(100);
  const HostStats shared({.proc = proc.str()});
  const HostStats run = shared.forOneRun();
  ASSERT_TRUE(run.virtualMemory().ok());
  counters(40);
  const auto inRun = run.swapMemory();
  const auto fresh = shared.swapMemory();
  ASSERT_TRUE(inRun.ok() && fresh.ok());
  EXPECT_EQ(inRun->used, 0u);
  EXPECT_EQ(fresh->used, 60u * 1024);
  EXPECT_EQ(shared.forOneRun().swapMemory()->used, 60u * 1024);
}

TEST(HostStats, ReadsAHostsCountersThroughARelocatedRoot) {
  testkit::TempDir proc;
  proc.write("stat", "cpu 100 0 100 800\n");
  proc.write("meminfo", "MemTotal: 100 kB\nMemFree: 50 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  proc.write("diskstats", "8 0 sda 1 0 2 0 0 0 0 0 0 0 0\n");
  // Relocated onto a host's /proc, process 1's view is the host's: its
  // network namespace, not the one "self" would show.
  proc.write("net/dev", "x\ny\n  veth9: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  proc.write("1/net/dev", "x\ny\n  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  const HostStats stats({.proc = proc.str()});

  const auto cpu = stats.cpuTimes();
  ASSERT_TRUE(cpu.ok());
  ASSERT_EQ(cpu->size(), 1u);
  EXPECT_EQ(cpu->front().label, "cpu-total");
  const auto mem = stats.virtualMemory();
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->total, 100u * 1024);
  const auto io = stats.diskIoCounters();
  ASSERT_TRUE(io.ok());
  ASSERT_EQ(io->size(), 1u);
  EXPECT_EQ(io->front().readBytes, 1024u);
  const auto net = stats.netIoCounters();
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net->size(), 1u);
  EXPECT_EQ(net->front().name, "eth0");
}

TEST(ProcText, ReadsIntoTheSameBufferAgain) {
  testkit::TempDir dir;
  const std::string big(100000, 'x');
  dir.write("big", big);
  dir.write("small", "cpu 1 2 3 4\n");
  std::string buffer;
  ASSERT_TRUE(readProcFile((dir / "big").string(), buffer).ok());
  EXPECT_EQ(buffer, big);
  const char* storage = buffer.data();
  ASSERT_TRUE(readProcFile((dir / "small").string(), buffer).ok());
  EXPECT_EQ(buffer, "cpu 1 2 3 4\n");
  EXPECT_EQ(buffer.data(), storage);  // no new allocation

  bool missing = false;
  EXPECT_FALSE(readProcFile((dir / "none").string(), buffer, &missing).ok());
  EXPECT_TRUE(missing);
  EXPECT_FALSE(readProcFile(dir.str(), buffer, &missing).ok());
  EXPECT_FALSE(missing);
}

// Kept open between reads, a process file still shows the kernel's present
// state; any other file is opened again, so one renamed over is seen.
TEST(ProcText, ReadsAgainShowWhatChangedMeanwhile) {
  std::string buffer;
  const auto threads = [&buffer] {
    EXPECT_TRUE(readProcFile("/proc/self/status", buffer).ok());
    const auto at = buffer.find("\nThreads:");
    return at == std::string::npos ? -1 : std::stoi(buffer.substr(at + 9));
  };
  ASSERT_GT(threads(), 0);
  // Counted from the moment the extra thread runs: a sanitizer starts a
  // thread of its own along with the first one the program starts.
  std::promise<void> release;
  std::thread extra([done = release.get_future()]() mutable { done.wait(); });
  const int with = threads();
  release.set_value();
  extra.join();
  EXPECT_EQ(threads(), with - 1);

  testkit::TempDir dir;
  dir.write("counters", "first\n");
  ASSERT_TRUE(readProcFile((dir / "counters").string(), buffer).ok());
  EXPECT_EQ(buffer, "first\n");
  dir.write("counters.new", "second\n");
  std::filesystem::rename(dir / "counters.new", dir / "counters");
  ASSERT_TRUE(readProcFile((dir / "counters").string(), buffer).ok());
  EXPECT_EQ(buffer, "second\n");
}

}  // namespace
}  // namespace platform
