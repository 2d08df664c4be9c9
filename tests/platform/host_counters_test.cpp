// The parsers of the kernel's counter files, on texts shaped like the real
// ones and on the odd ones older kernels and damaged files give.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/cpu_times.h"
#include "platform/host/disk_io.h"
#include "platform/host/memory_stats.h"
#include "platform/host/net_io.h"

namespace platform {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(CpuTimes, ReadsTheAggregateLineInSeconds) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<double>>
        want;  // user nice system idle iowait irq softirq steal guest guest_nice
  } cases[] = {
      {"current kernel", "cpu  200 100 300 4000 50 10 20 30 40 8\ncpu0 1 1 1 1 1 1 1 1 1 1\n",
       std::vector<double>{2, 1, 3, 40, 0.5, 0.1, 0.2, 0.3, 0.4, 0.08}},
      // 2.6.24 added guest, 2.6.33 guest_nice: what a kernel lacks is 0.
      {"no guest_nice column", "cpu 200 100 300 4000 50 10 20 30 40\n",
       std::vector<double>{2, 1, 3, 40, 0.5, 0.1, 0.2, 0.3, 0.4, 0}},
      {"four columns", "cpu 200 100 300 4000\n",
       std::vector<double>{2, 1, 3, 40, 0, 0, 0, 0, 0, 0}},
      {"future columns ignored", "cpu 100 0 0 100 0 0 0 0 0 0 77 88\n",
       std::vector<double>{1, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"not first line", "intr 5\ncpu 100 100 100 100\n",
       std::vector<double>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}},
      {"three columns", "cpu 1 2 3\n", std::nullopt},
      {"per-CPU lines only", "cpu0 1 2 3 4\ncpu1 1 2 3 4\n", std::nullopt},
      {"a word among the counts", "cpu 1 2 x 4\n", std::nullopt},
      {"negative count", "cpu 1 2 -3 4\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseCpuTotal(c.text, 100);
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? "" : got.error().message);
    if (!got.ok()) continue;
    EXPECT_EQ(got->label, "cpu-total");
    const std::vector<double> seconds = {got->user,   got->nice,     got->system,  got->idle,
                                         got->iowait, got->irq,      got->softirq, got->steal,
                                         got->guest,  got->guestNice};
    for (size_t i = 0; i < seconds.size(); ++i) EXPECT_DOUBLE_EQ(seconds[i], (*c.want)[i]) << i;
  }
  EXPECT_FALSE(parseCpuTotal("cpu 1 2 3 4\n", 0).ok());
  // Counters are read up to 2^64 - 1; beyond is damage, not a count.
  const auto huge = parseCpuTotal("cpu 18446744073709551615 0 0 1\n", 1);
  ASSERT_TRUE(huge.ok());
  EXPECT_DOUBLE_EQ(huge->user, 18446744073709551615.0);
  EXPECT_FALSE(parseCpuTotal("cpu 18446744073709551616 0 0 1\n", 1).ok());
}

constexpr const char* kMemInfo =
    "MemTotal:        1000000 kB\n"
    "MemFree:          100000 kB\n"
    "MemAvailable:     600000 kB\n"
    "Buffers:           50000 kB\n"
    "Cached:           300000 kB\n"
    "Active(file):     200000 kB\n"
    "Inactive(file):   120000 kB\n"
    "SwapTotal:        400000 kB\n"
    "SwapFree:         300000 kB\n"
    "SReclaimable:      40000 kB\n"
    "HugePages_Total:       0\n";

TEST(MemoryStats, VirtualMemoryAndSwapFromMeminfo) {
  const MemInfo info = parseMemInfo(kMemInfo);
  const auto m = virtualMemory(info, 0);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->total, 1000000ull * 1024);
  EXPECT_EQ(m->free, 100000ull * 1024);
  EXPECT_EQ(m->available, 600000ull * 1024);
  EXPECT_EQ(m->used, (1000000ull - 100000 - 50000 - 300000 - 40000) * 1024);
  EXPECT_DOUBLE_EQ(m->usedPercent, 51.0);

  const SwapMemory s = swapMemory(info);
  EXPECT_EQ(s.total, 400000ull * 1024);
  EXPECT_EQ(s.free, 300000ull * 1024);
  EXPECT_EQ(s.used, 100000ull * 1024);
  EXPECT_DOUBLE_EQ(s.usedPercent, 25.0);
}

TEST(MemoryStats, OddKernelsAndDamagedFiles) {
  // Before 3.14 there is no MemAvailable: free memory plus the page cache and
  // reclaimable slab, each less what the low watermarks keep back (here 10000
  // kB, more than half of the slab).
  const std::string old =
      "MemTotal: 1000000 kB\nMemFree: 100000 kB\nBuffers: 50000 kB\n"
      "Cached: 300000 kB\nActive(file): 200000 kB\nInactive(file): 120000 kB\n"
      "SReclaimable: 16000 kB\n";
  auto m = virtualMemory(parseMemInfo(old), 10000 * 1024);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->available, (100000ull - 10000 + 320000 - 10000 + 16000 - 8000) * 1024);
  // Kernels before 2.6.28 do not split the page cache: Cached stands for it.
  m = virtualMemory(parseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nCached: 300 kB\n"), 0);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->available, 400u * 1024);

  // An emulated meminfo counting more cache than memory: "used" does not wrap.
  m = virtualMemory(parseMemInfo("MemTotal: 1000 kB\nMemFree: 400 kB\nCached: 900 kB\n"), 0);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->used, 600u * 1024);
  // Nor does a total of 0 make the share NaN.
  m = virtualMemory(parseMemInfo("MemTotal: 0 kB\nMemFree: 0 kB\n"), 0);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->usedPercent, 0.0);

  EXPECT_FALSE(virtualMemory(parseMemInfo("MemFree: 1 kB\n"), 0).ok());
  EXPECT_FALSE(virtualMemory(parseMemInfo("MemTotal: 1 kB\n"), 0).ok());
  EXPECT_FALSE(virtualMemory(parseMemInfo("MemTotal: lots kB\nMemFree: 1 kB\n"), 0).ok());
  EXPECT_FALSE(virtualMemory(parseMemInfo("MemTotal: 5 MB\nMemFree: 1 kB\n"), 0).ok());
  // 2^54 kB is 2^64 bytes, which would wrap to 0.
  EXPECT_FALSE(
      virtualMemory(parseMemInfo("MemTotal: 18014398509481984 kB\nMemFree: 1 kB\n"), 0).ok());
  EXPECT_FALSE(virtualMemory(parseMemInfo(""), 0).ok());

  // No swap, whether the kernel says 0 or says nothing.
  for (const char* text : {"SwapTotal: 0 kB\nSwapFree: 0 kB\n", ""}) {
    const SwapMemory s = swapMemory(parseMemInfo(text));
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.used, 0u);
    EXPECT_EQ(s.usedPercent, 0.0);
  }
}

TEST(MemoryStats, LowWatermarksOfEveryZone) {
  constexpr const char* zoneinfo =
      "Node 0, zone      DMA\n"
      "  per-node stats\n"
      "      nr_inactive_anon 1\n"
      "  pages free     3840\n"
      "        min      32\n"
      "        low      40\n"
      "        high     48\n"
      "        protection: (0, 2000, 7000, 7000)\n"
      "Node 0, zone   Normal\n"
      "  pages free     100000\n"
      "        min      5000\n"
      "        low      6250\n"
      "        high     7500\n";
  EXPECT_EQ(parseLowWatermarkPages(zoneinfo), 6290u);
  EXPECT_EQ(parseLowWatermarkPages(""), 0u);
}

TEST(DiskIo, DeviceLinesOfEveryKernelLayout) {
  constexpr const char* text =
      // 4.18+ with discard counters, 5.5+ with flush counters, and the plain layout.
      "   8       0 sda 5000 100 400000 3000 6000 200 800000 9000 0 7000 12000 0 0 0 0 10 20\n"
      " 259       0 nvme0n1 2000 10 100000 500 3000 20 200000 700 0 900 1200 0 0 0 0\n"
      " 253       0 dm-0 1500 0 90000 450 2500 0 180000 650 0 800 1100\n"
      // Partitions before 2.6.25: reads, sectors read, writes, sectors written.
      "   3       1 hda1 40 800 20 160\n"
      // Never used since boot.
      "   8      16 sdb 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      // Cut short, or damaged: skipped, the rest still read.
      "   8      32 sdc 1 2 3 4 5 6 7\n"
      "   8      48 sdd 1 2 x 4 5 6 7 8 9 10 11\n"
      "   8      64 sde 1 2 18446744073709551616 4 5 6 7 8 9 10 11\n"
      "\n"
      " 252       0 zram0 18446744073709551615 0 2 0 18446744073709551614 0 0 0 0 0 0\n";
  const auto devices = parseDiskStats(text);
  std::vector<std::string> names;
  for (const auto& d : devices) names.push_back(d.name);
  // Name filters are the collector's business, not the reader's.
  EXPECT_EQ(names, (std::vector<std::string>{"sda", "nvme0n1", "dm-0", "hda1", "zram0"}));
  ASSERT_EQ(devices.size(), 5u);
  const DiskIoCounters& sda = devices[0];
  EXPECT_EQ(sda.reads, 5000u);
  EXPECT_EQ(sda.writes, 6000u);
  EXPECT_EQ(sda.readBytes, 400000u * 512);
  EXPECT_EQ(sda.writeBytes, 800000u * 512);
  EXPECT_EQ(sda.readTime, 3000u);
  EXPECT_EQ(sda.writeTime, 9000u);
  EXPECT_EQ(sda.ioTime, 7000u);
  const DiskIoCounters& hda1 = devices[3];
  EXPECT_EQ(hda1.reads, 40u);
  EXPECT_EQ(hda1.readBytes, 800u * 512);
  EXPECT_EQ(hda1.writes, 20u);
  EXPECT_EQ(hda1.writeBytes, 160u * 512);
  EXPECT_EQ(devices[4].reads, kMax);
  EXPECT_EQ(devices[4].writes, kMax - 1);
  EXPECT_TRUE(parseDiskStats("").empty());
}

TEST(NetIo, InterfacesInTheKernelsOrder) {
  constexpr const char* text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:  100 10 0 0 0 0 0 0  100 10 0 0 0 0 0 0\n"
      "  eth0: 9000 60 1 2 0 0 0 5 7000 50 3 4 0 0 0 0\n"
      " bond0: 9000 60 1 2 0 0 0 5 7000 50 3 4 0 0 0 0\n"
      "eth0.100: 500 4 0 0 0 0 0 0 400 3 0 0 0 0 0 0\n"
      // Old kernels leave no space once the byte count fills its column.
      "  eth1:18446744073709551615 1 0 0 0 0 0 0 18446744073709551615 1 0 0 0 0 0 0\n"
      // Cut short, or damaged: skipped.
      "  eth2: 1 2 3 4 5 6 7 8 9 10 11\n"
      "  eth3: 1 2 3 4 5 6 7 8 9 10 x 12 13 14 15 16\n";
  const auto interfaces = parseNetDev(text);
  std::vector<std::string> names;
  for (const auto& n : interfaces) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "bond0", "eth0.100", "eth1"}));
  ASSERT_EQ(interfaces.size(), 5u);
  const NetIoCounters& eth0 = interfaces[1];
  EXPECT_EQ(eth0.bytesRecv, 9000u);
  EXPECT_EQ(eth0.packetsRecv, 60u);
  EXPECT_EQ(eth0.errIn, 1u);
  EXPECT_EQ(eth0.dropIn, 2u);
  EXPECT_EQ(eth0.bytesSent, 7000u);
  EXPECT_EQ(eth0.packetsSent, 50u);
  EXPECT_EQ(eth0.errOut, 3u);
  EXPECT_EQ(eth0.dropOut, 4u);
  EXPECT_EQ(interfaces[4].bytesRecv, kMax);
  EXPECT_EQ(interfaces[4].bytesSent, kMax);
}

}  // namespace
}  // namespace platform
