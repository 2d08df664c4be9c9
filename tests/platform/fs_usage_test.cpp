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

#include "platform/host/mounts.h"
#include "testkit/eventually.h"
#include "testkit/log_recorder.h"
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
  // On a loaded machine the helper may reach statvfs after the deadline.
  EXPECT_TRUE(testkit::eventually([&] { return fs->callsOf("/hung/nfs") == 1; }));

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

// Which mount points statvfs reaches only through file systems that answer
// from memory, and which through a server, a daemon or an automounter on the
// way. Each row is one line of the table, in order.
TEST(FsUsage, AMountBeneathOneThatMayBlockMayBlockToo) {
  struct Row {
    const char* mountPoint;
    bool mayBlock;
  };
  struct Case {
    const char* name;
    const char* mountinfo;
    std::vector<Row> want;
  };
  const Case cases[] = {
      {"a host with network, FUSE and automounted mounts",
       "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
       "22 21 0:20 / /proc rw - proc proc rw\n"
       "30 21 0:40 / /mnt/nfs rw - nfs4 srv.invalid:/export rw\n"
       "31 30 8:17 / /mnt/nfs/disk rw - ext4 /dev/sdb1 rw\n"
       "32 31 0:41 / /mnt/nfs/disk/tmp rw - tmpfs tmpfs rw\n"
       "33 21 8:33 / /mnt/nfs2 rw - ext4 /dev/sdc1 rw\n"
       "34 21 0:43 / /home/u/remote rw - fuse.sshfs sshfs#u@h.invalid: rw\n"
       "35 34 0:44 / /home/u/remote/cache rw - tmpfs tmpfs rw\n"
       "36 21 0:45 / /misc rw - autofs systemd-1 rw\n"
       "37 36 8:49 / /misc/usb rw - vfat /dev/sdd1 rw\n"
       "38 21 0:46 / /srv rw - nfs srv.invalid:/srv rw\n"
       "39 38 8:65 / /srv rw - ext4 /dev/sde1 rw\n"
       "40 39 8:66 / /srv/data rw - xfs /dev/sde2 rw\n"
       "41 21 8:81 / /opt rw - ext4 /dev/sdf1 rw\n"
       "42 41 0:47 / /opt rw - nfs4 srv.invalid:/opt rw\n"
       "43 21 8:97 /sub /mnt/space\\040dir rw - ext4 /dev/sdg1 rw\n"
       "44 43 8:98 / /mnt/space\\040dir/nfs rw - ext4 /dev/sdg2 rw\n",
       {
           {"/", false},
           {"/proc", false},
           {"/mnt/nfs", true},
           {"/mnt/nfs/disk", true},
           {"/mnt/nfs/disk/tmp", true},
           {"/mnt/nfs2", false},  // a sibling whose name begins alike
           {"/home/u/remote", true},
           {"/home/u/remote/cache", true},
           {"/misc", true},
           {"/misc/usb", true},
           {"/srv", true},        // the server, hidden by the disk on top of it
           {"/srv", false},       // the disk on top: lookups stop there
           {"/srv/data", false},  // reached through the disk, not the server
           {"/opt", true},        // hidden by the server on top: statvfs asks that
           {"/opt", true},
           {"/mnt/space dir", false},
           {"/mnt/space dir/nfs", false},  // a name, not a kind
       }},
      {"the root on a server",
       "1 0 0:20 / / rw - nfs srv.invalid:/roots/h rw\n"
       "2 1 0:21 / /proc rw - proc proc rw\n"
       "3 1 8:1 / /boot rw - ext4 /dev/sda1 rw\n",
       {{"/", true}, {"/proc", true}, {"/boot", true}}},
      {"only local mounts",
       "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "2 1 0:21 / /run rw - tmpfs tmpfs rw\n"
       "3 2 0:22 / /run/user/1000 rw - tmpfs tmpfs rw\n",
       {{"/", false}, {"/run", false}, {"/run/user/1000", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Partition> table = parseMountInfo(c.mountinfo);
    ASSERT_EQ(table.size(), c.want.size());
    const std::vector<bool> got = statsMayBlock(table);
    ASSERT_EQ(got.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i].mountPoint, c.want[i].mountPoint) << "line " << i + 1;
      EXPECT_EQ(got[i], c.want[i].mayBlock) << "line " << i + 1 << ": " << table[i].mountPoint;
    }
  }
}

}  // namespace
}  // namespace platform
