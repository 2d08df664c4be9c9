#include "platform/host/fs_usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testkit/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(FsUsage, UsageFromBlockCounts) {
  struct Case {
    const char* name;
    FsStats stats;
    std::uint64_t total, free, used;
    double percent;
  } cases[] = {
      // 5 % of the blocks kept for root count as neither used nor free.
      {"ext4 with reserved blocks",
       {4096, 1000, 400, 350},
       4096000,
       1433600,
       2457600,
       100.0 * 600 / 950},
      {"empty", {4096, 1000, 1000, 1000}, 4096000, 4096000, 0, 0},
      {"full", {512, 10, 0, 0}, 5120, 0, 5120, 100},
      // A pseudo file system with no blocks at all: 0 %, not 0/0.
      {"no blocks", {4096, 0, 0, 0}, 0, 0, 0, 0},
      // A damaged answer with more free blocks than blocks does not wrap round.
      {"more free than blocks", {1, 10, 20, 5}, 10, 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiskUsage u = diskUsage(c.stats, "/x", "ext4");
    EXPECT_EQ(u.path, "/x");
    EXPECT_EQ(u.fsType, "ext4");
    EXPECT_EQ(u.total, c.total);
    EXPECT_EQ(u.free, c.free);
    EXPECT_EQ(u.used, c.used);
    EXPECT_DOUBLE_EQ(u.usedPercent, c.percent);
  }
}

TEST(FsUsage, SystemStatvfsAnswersForADirectoryAndNamesAMissingPath) {
  testkit::TempDir dir;
  const auto got = systemStatvfs(dir.str());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_GT(got->blockSize, 0u);
  EXPECT_GT(got->blocks, 0u);
  const auto missing = systemStatvfs(dir.str() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "statvfs " + dir.str() + "/none");
  EXPECT_EQ(missing.error().cause, "No such file or directory");
}

// A file system that hangs on paths starting with "/hung" until the test lets
// it go, and answers at once elsewhere. Everything it uses is shared, as a
// hung call outlives the question.
struct HangingFs {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::map<std::string, int> calls;

  static FsStatFn fn(const std::shared_ptr<HangingFs>& self) {
    return [self](const std::string& path) -> Result<FsStats> {
      {
        std::lock_guard lock(self->mutex);
        ++self->calls[path];
      }
      if (path.starts_with("/hung")) self->released.wait();
      return FsStats{4096, 100, 50, 40};
    };
  }
  int callsOf(const std::string& path) {
    std::lock_guard lock(mutex);
    return calls[path];
  }
};

TEST(FsUsageProber, AHungMountIsGivenUpAtTheDeadlineAndNotAskedAgainUntilItAnswers) {
  auto fs = std::make_shared<HangingFs>();
  FsUsageProber prober({.statFn = HangingFs::fn(fs), .deadline = 200ms, .maxStuck = 4});

  auto hung = prober.probe("/hung/nfs");
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message, "statvfs /hung/nfs: no answer within 200 ms");
  EXPECT_TRUE(prober.isStuck("/hung/nfs"));

  // Healthy mounts are not held up by the hung one.
  EXPECT_TRUE(prober.probe("/home").ok());

  // Skipped at once, and no second thread is started for it.
  hung = prober.probe("/hung/nfs");
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message, "statvfs /hung/nfs: still waiting for an earlier answer");
  EXPECT_EQ(fs->callsOf("/hung/nfs"), 1);

  // The server comes back: the late answer clears the mark, and the next
  // question is asked again.
  fs->release.set_value();
  ASSERT_TRUE(prober.waitIdle(10s));
  EXPECT_FALSE(prober.isStuck("/hung/nfs"));
  EXPECT_TRUE(prober.probe("/hung/nfs").ok());
  EXPECT_EQ(fs->callsOf("/hung/nfs"), 2);
}

TEST(FsUsageProber, StuckQuestionsAreCappedSoThreadsStayBounded) {
  auto fs = std::make_shared<HangingFs>();
  FsUsageProber prober({.statFn = HangingFs::fn(fs), .deadline = 200ms, .maxStuck = 2});
  EXPECT_FALSE(prober.probe("/hung/a").ok());
  EXPECT_FALSE(prober.probe("/hung/b").ok());
  const auto refused = prober.probe("/home");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "statvfs /home: too many file systems are not answering");
  EXPECT_EQ(fs->callsOf("/home"), 0);

  fs->release.set_value();
  ASSERT_TRUE(prober.waitIdle(10s));
  EXPECT_TRUE(prober.probe("/home").ok());
}

TEST(FsUsageProber, QuestionsAnsweredInTimeShareOneHelperThread) {
  auto fs = std::make_shared<HangingFs>();
  auto threads = std::make_shared<std::map<std::string, std::thread::id>>();
  FsStatFn hanging = HangingFs::fn(fs);
  FsUsageProber prober({.statFn =
                            [fs, threads, hanging](const std::string& path) {
                              {
                                std::lock_guard lock(fs->mutex);
                                (*threads)[path] = std::this_thread::get_id();
                              }
                              return hanging(path);
                            },
                        .deadline = 200ms});
  auto threadOf = [&](const std::string& path) {
    std::lock_guard lock(fs->mutex);
    return (*threads)[path];
  };
  ASSERT_TRUE(prober.probe("/a").ok());
  ASSERT_TRUE(prober.probe("/b").ok());
  EXPECT_EQ(threadOf("/a"), threadOf("/b"));
  EXPECT_NE(threadOf("/a"), std::this_thread::get_id());
  // A file system that cannot block is asked here, without a helper.
  ASSERT_TRUE(prober.probe("/local", false).ok());
  EXPECT_EQ(threadOf("/local"), std::this_thread::get_id());

  // The helper left inside a hung call is replaced, and the replacement kept.
  EXPECT_FALSE(prober.probe("/hung").ok());
  ASSERT_TRUE(prober.probe("/c").ok());
  ASSERT_TRUE(prober.probe("/d").ok());
  EXPECT_EQ(threadOf("/hung"), threadOf("/a"));
  EXPECT_NE(threadOf("/c"), threadOf("/a"));
  EXPECT_EQ(threadOf("/c"), threadOf("/d"));

  fs->release.set_value();
  ASSERT_TRUE(prober.waitIdle(10s));
}

TEST(FsUsageProber, PassesAnswersAndErrorsThroughOnEitherPath) {
  FsUsageProber prober({.statFn = [](const std::string& path) -> Result<FsStats> {
    if (path == "/gone") return Error("statvfs /gone: No such file or directory");
    if (path == "/throws") throw std::runtime_error("bad_alloc, say");
    return FsStats{512, 8, 4, 2};
  }});
  for (const bool mayBlock : {true, false}) {
    SCOPED_TRACE(mayBlock ? "through a helper" : "on the caller's thread");
    const auto ok = prober.probe("/", mayBlock);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->blocks, 8u);
    const auto gone = prober.probe("/gone", mayBlock);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message, "statvfs /gone: No such file or directory");
    EXPECT_FALSE(prober.isStuck("/gone"));
    const auto threw = prober.probe("/throws", mayBlock);
    ASSERT_FALSE(threw.ok());
    EXPECT_EQ(threw.error().message, "statvfs /throws: bad_alloc, say");
  }
  EXPECT_TRUE(prober.waitIdle(10s));
}

TEST(FsUsage, OnlyServersDaemonsAndUnknownKindsMayBlock) {
  struct Case {
    const char* device;
    const char* fsType;
    bool mayBlock;
  };
  const Case cases[] = {
      {"/dev/sda1", "ext4", false},        {"/dev/mapper/vg-root", "xfs", false},
      {"/dev/sdb1", "fuseblk", true},      {"sshfs#u@h.invalid:", "fuse.sshfs", true},
      {"cgroup", "cgroup", false},         {"proc", "proc", false},
      {"tmpfs", "tmpfs", false},           {"h.invalid:/export", "nfs4", true},
      {"//h.invalid/share", "cifs", true}, {"hostshare", "9p", true},
      {"something", "madeupfs", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statMayBlock(c.device, c.fsType), c.mayBlock) << c.device << " " << c.fsType;
  }
}

}  // namespace
}  // namespace platform
