#include "platform/host/mounts.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "testkit/private_mounts.h"
#include "testkit/temp_dir.h"

namespace platform {

void PrintTo(const Partition& p, std::ostream* os) {
  *os << "{" << p.device << " " << p.mountPoint << " " << p.fsType << " " << p.options << "}";
}

namespace {

TEST(Mounts, UnescapesWhatTheKernelEscapes) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"space", R"(/mnt/nfs\040share)", "/mnt/nfs share"},
      {"tab", R"(/mnt/tab\011dir)", "/mnt/tab\tdir"},
      {"newline", R"(/mnt/a\012b)", "/mnt/a\nb"},
      {"backslash", R"(/mnt/back\134slash)", "/mnt/back\\slash"},
      {"several", R"(\040\040x\040)", "  x "},
      {"no escape", "/home", "/home"},
      // Not an escape: left as written.
      {"too short at the end", R"(/mnt/x\04)", R"(/mnt/x\04)"},
      {"not octal", R"(/mnt/x\089)", R"(/mnt/x\089)"},
      {"beyond a byte", R"(/mnt/x\777)", R"(/mnt/x\777)"},
      {"lone backslash", R"(/mnt/x\)", R"(/mnt/x\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescapeMountField(c.in), c.want);
  }
}

TEST(Mounts, ReadsBothTableLayouts) {
  const std::vector<Partition> want = {
      {"/dev/sda1", "/", "ext4", "rw,relatime"},
      {"server.invalid:/export", "/mnt/nfs share", "nfs4", "rw"},
      {"/dev/sdb1", "/mnt/tab\tdir", "vfat", "ro,noatime"},
      {"sshfs#me@host.invalid:", "/mnt/remote", "fuse.sshfs", "rw"},
  };
  // Optional fields come in any number, none included.
  const std::string mountInfo =
      "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "45 28 0:40 / /mnt/nfs\\040share rw shared:24 master:3 - nfs4 server.invalid:/export rw\n"
      "46 28 8:17 /sub /mnt/tab\\011dir ro,noatime - vfat /dev/sdb1 rw\n"
      "47 28 0:50 / /mnt/remote rw - fuse.sshfs sshfs#me@host.invalid: rw\n"
      // No separator, or nothing after it: not a mount line.
      "48 28 0:51 / /broken rw shared:1 ext4 /dev/sdz rw\n"
      "49 28 0:52 / /cut rw -\n"
      "\n";
  EXPECT_EQ(parseMountInfo(mountInfo), want);

  const std::string procMounts =
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "server.invalid:/export /mnt/nfs\\040share nfs4 rw 0 0\n"
      "/dev/sdb1 /mnt/tab\\011dir vfat ro,noatime 0 0\n"
      "sshfs#me@host.invalid: /mnt/remote fuse.sshfs rw 0 0\n"
      "short /line\n";
  EXPECT_EQ(parseProcMounts(procMounts), want);
}

TEST(Mounts, AHugeTableIsReadWholeInOrder) {
  // Container hosts carry thousands of mounts, most of them overlays.
  std::string text;
  constexpr int kMounts = 20000;
  for (int i = 0; i < kMounts; ++i) {
    text += std::to_string(100 + i) + " 28 0:" + std::to_string(i) + " / /var/lib/containers/" +
            std::to_string(i) +
            "/merged rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n";
  }
  const auto parts = parseMountInfo(text);
  ASSERT_EQ(parts.size(), static_cast<size_t>(kMounts));
  EXPECT_EQ(parts.front().mountPoint, "/var/lib/containers/0/merged");
  EXPECT_EQ(parts.back().mountPoint, "/var/lib/containers/19999/merged");
}

TEST(Mounts, ReadsTheTableTheRootOffers) {
  const std::string own = "1 0 8:1 / / rw - ext4 /dev/own rw\n";
  const std::string init = "1 0 8:1 / / rw - ext4 /dev/init rw\n";
  const std::string old = "/dev/old / ext4 rw 0 0\n";
  struct Case {
    const char* name;
    bool self, one, mounts;
    bool hostView;
    std::string want;  // device of the only mount; empty: an error
  } cases[] = {
      {"own mountinfo", true, true, true, false, "/dev/own"},
      {"host view prefers process 1", true, true, true, true, "/dev/init"},
      {"host view without process 1", true, false, true, true, "/dev/own"},
      {"kernel without mountinfo", false, false, true, false, "/dev/old"},
      {"nothing to read", false, false, false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir proc;
    if (c.self) proc.write("self/mountinfo", own);
    if (c.one) proc.write("1/mountinfo", init);
    if (c.mounts) proc.write("mounts", old);
    const auto got = readPartitions(proc.str(), c.hostView);
    ASSERT_EQ(got.ok(), !c.want.empty());
    if (got.ok()) {
      ASSERT_EQ((*got)->size(), 1u);
      EXPECT_EQ((*got)->front().device, c.want);
    }
  }
}

// The table is read again only when the kernel reports a change, so a
// mount made, remounted or undone between two runs must still show in the
// next one, and a table nothing changed is the same one. In a mount
// namespace of the test's own, so the host's table is left alone.
TEST(Mounts, ATableKeptBetweenReadsShowsEveryChange) {
  testkit::TempDir dir;
  const std::string at = dir.str();
  const auto report = testkit::withPrivateMounts(
      [] { return true; },
      [&at]() -> std::string {
        PartitionTable before;
        std::string seen;
        // Adds what the table says about `at` now: "none", or its type and
        // options; "(kept)" when it is the table read last.
        const auto look = [&] {
          const auto table = readPartitions("/proc", false);
          std::string found = table.ok() ? "none" : "unreadable";
          for (const Partition& p : table.ok() ? **table : std::vector<Partition>{}) {
            if (p.mountPoint == at) found = p.fsType + " " + p.options.substr(0, 2);
          }
          if (table.ok() && *table == before) found += " (kept)";
          before = table.ok() ? *table : nullptr;
          seen += (seen.empty() ? "" : "|") + found;
        };
        look();
        look();
        if (::mount("tarvelo-test", at.c_str(), "tmpfs", 0, "size=64k") != 0) return "mount failed";
        look();
        look();
        if (::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") != 0)
          return "remount failed";
        look();
        if (::umount(at.c_str()) != 0) return "umount failed";
        look();
        look();
        return seen;
      });
  if (!report) GTEST_SKIP() << "this machine allows no private mounts";
  EXPECT_EQ(*report, "none|none (kept)|tmpfs rw|tmpfs rw (kept)|tmpfs ro|none|none (kept)");
}

}  // namespace
}  // namespace platform
