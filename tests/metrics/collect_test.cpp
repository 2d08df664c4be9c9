#include "metrics/collect.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/global_tags.h"
#include "metrics/modules.h"
#include "testkit/temp_dir.h"

namespace metrics {
namespace {

namespace fs = std::filesystem;

// A host's counter files: two CPUs, swap half used, a mount of every type the
// disk module leaves out next to five it keeps, loop/zram/nvme/dm devices and
// bonded, VLAN and loopback-like interfaces.
const std::string kFixtureProc = std::string(TARVELO_SOURCE_DIR) + "/tests/metrics/fixtures/proc";

const Time kWhen = Time(std::chrono::nanoseconds(1702620000123456789LL));

// statvfs stand-in: the same numbers for every path, and a record of the
// paths asked. Shared ownership, as the prober may run it on a helper thread.
struct FakeFs {
  std::mutex mutex;
  std::vector<std::string> asked;
  std::set<std::string> failing;

  platform::FsStatFn fn(const std::shared_ptr<FakeFs>& self) {
    return [self](const std::string& path) -> platform::Result<platform::FsStats> {
      std::lock_guard lock(self->mutex);
      self->asked.push_back(path);
      if (self->failing.contains(path)) return platform::Error("statvfs " + path + ": EIO");
      return platform::FsStats{
          .blockSize = 4096, .blocks = 1000, .blocksFree = 400, .blocksAvailable = 300};
    };
  }
};

const FieldValue* find(const MetricPoint& p, const std::string& name) {
  for (const Field& f : p.fields()) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

double number(const MetricPoint& p, const std::string& name) {
  const FieldValue* v = find(p, name);
  if (v == nullptr) ADD_FAILURE() << p.measurement() << " has no field " << name;
  if (v == nullptr) return -1;
  if (const auto* d = std::get_if<double>(v)) return *d;
  return static_cast<double>(std::get<std::uint64_t>(*v));
}

std::uint64_t count(const MetricPoint& p, const std::string& name) {
  const FieldValue* v = find(p, name);
  if (v == nullptr || !std::holds_alternative<std::uint64_t>(*v)) {
    ADD_FAILURE() << p.measurement() << " has no unsigned field " << name;
    return 0;
  }
  return std::get<std::uint64_t>(*v);
}

std::string tag(const MetricPoint& p, const std::string& key) {
  for (const auto& [k, v] : p.tags()) {
    if (k == key) return v;
  }
  return "<none>";
}

std::vector<std::string> measurements(const std::vector<MetricPoint>& points) {
  std::vector<std::string> out;
  for (const auto& p : points) out.push_back(p.measurement());
  return out;
}

std::vector<MetricPoint> only(const std::vector<MetricPoint>& points, const std::string& m) {
  std::vector<MetricPoint> out;
  std::copy_if(points.begin(), points.end(), std::back_inserter(out),
               [&](const MetricPoint& p) { return p.measurement() == m; });
  return out;
}

class CollectTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(prober.waitIdle(std::chrono::seconds(10))); }

  std::shared_ptr<FakeFs> fake = std::make_shared<FakeFs>();
  platform::FsUsageProber prober{{.statFn = fake->fn(fake)}};
  platform::HostStats source{{.proc = kFixtureProc, .host = "/hostfs"}, prober};
};

// Beside the global tags, whatever the table holds when the run starts (set
// by another test of this process or none), each point has its module's.
TEST_F(CollectTest, PointsCarryTheirModuleTagsBesideTheGlobalOnes) {
  const Tags global = GlobalTags();
  const Collected run = Get(kWhen, source);
  ASSERT_FALSE(run.points.empty());
  for (const MetricPoint& p : run.points) {
    std::set<std::string> keys;
    for (const auto& [k, v] : p.tags()) {
      if (const auto g = global.find(k); g != global.end())
        EXPECT_EQ(v, g->second) << k;
      else
        keys.insert(k);
    }
    const std::string& m = p.measurement();
    const std::set<std::string> want = m == "cpu" ? std::set<std::string>{"cpu"}
                                       : m == "disk"
                                           ? std::set<std::string>{"device", "fstype", "path"}
                                       : m == "diskio" ? std::set<std::string>{"device"}
                                       : m == "net"    ? std::set<std::string>{"interface"}
                                                       : std::set<std::string>{};
    EXPECT_EQ(keys, want) << m;
  }
}

TEST_F(CollectTest, OneRunListsTheModulesInOrderWithOneTimestampAndTheGlobalTags) {
  setGlobalTag("host", "web-1");
  setGlobalTag("os_type", "server");
  setGlobalTag("token", "secret-token");
  setGlobalTag("id", "0b0c2f62-6f59-4a4c-9a8e-2f2a7f0e9a11");

  const Collected run = Get(kWhen, source);
  ASSERT_TRUE(run.err.ok()) << run.err.error().message;
  EXPECT_EQ(
      measurements(run.points),
      (std::vector<std::string>{"cpu", "disk", "disk", "disk", "disk", "disk", "diskio", "diskio",
                                "diskio", "diskio", "mem", "net", "net", "net", "net", "swap"}));
  for (const MetricPoint& p : run.points) {
    SCOPED_TRACE(p.measurement());
    EXPECT_EQ(p.time(), kWhen);
    EXPECT_EQ(tag(p, "host"), "web-1");
    EXPECT_EQ(tag(p, "os_type"), "server");
    EXPECT_EQ(tag(p, "token"), "secret-token");
    EXPECT_EQ(tag(p, "id"), "0b0c2f62-6f59-4a4c-9a8e-2f2a7f0e9a11");
  }
  EXPECT_EQ(tag(run.points[0], "cpu"), "cpu-total");
}

TEST_F(CollectTest, DiskKeepsRealFileSystemsInMountOrderAndAsksOnlyForThem) {
  const auto disks = modulePoints("disk", kWhen, source, Tags{});
  struct Want {
    std::string device, path, fstype;
  };
  const std::vector<Want> want = {
      {"sda1", "/", "ext4"},
      {"nvme0n1p2", "/home", "xfs"},
      {"mapper/vg-data", "/data", "ext4"},
      // A network file system's source is not a device path: kept as it is.
      {"server.invalid:/export", "/mnt/nfs share", "nfs4"},
      {"sdb1", "/mnt/tab\tdir", "vfat"},
  };
  ASSERT_EQ(disks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(
        disks[i].tags(),
        (TagList{{"device", want[i].device}, {"fstype", want[i].fstype}, {"path", want[i].path}}));
  }
  // Every excluded type, autofs included, is left out before statvfs is
  // asked, so an automounter is never woken; the host prefix is used for the
  // question and not shown.
  EXPECT_EQ(fake->asked,
            (std::vector<std::string>{"/hostfs/", "/hostfs/home", "/hostfs/data",
                                      "/hostfs/mnt/nfs share", "/hostfs/mnt/tab\tdir"}));
}

TEST_F(CollectTest, FieldValuesFollowTheirFormulas) {
  const Tags none;
  const auto cpu = modulePoints("cpu", kWhen, source, none);
  ASSERT_EQ(cpu.size(), 1u);
  // Ticks: user 10000 nice 500 system 3000 idle 80000 iowait 1000 irq 100
  // softirq 200 steal 50 guest 2000 guest_nice 100; the clock rate cancels.
  const double total = 10000 + 500 + 3000 + 80000 + 1000 + 100 + 200 + 50;
  EXPECT_DOUBLE_EQ(number(cpu[0], "usage_user"), 100.0 * (10000 - 2000) / total);
  EXPECT_DOUBLE_EQ(number(cpu[0], "usage_nice"), 100.0 * (500 - 100) / total);
  EXPECT_DOUBLE_EQ(number(cpu[0], "usage_guest"), 100.0 * 2000 / total);
  EXPECT_DOUBLE_EQ(number(cpu[0], "usage_guest_nice"), 100.0 * 100 / total);
  EXPECT_DOUBLE_EQ(number(cpu[0], "usage_idle"), 100.0 * 80000 / total);
  double sum = 0;
  for (const Field& f : cpu[0].fields()) sum += std::get<double>(f.value);
  EXPECT_EQ(cpu[0].fields().size(), 10u);
  EXPECT_NEAR(sum, 100.0, 1e-9);

  const auto mem = modulePoints("mem", kWhen, source, none);
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(count(mem[0], "total"), 16384000ull * 1024);
  EXPECT_EQ(count(mem[0], "free"), 2048000ull * 1024);
  EXPECT_EQ(count(mem[0], "available"), 8192000ull * 1024);
  // total - free - buffers - cached - reclaimable slab
  EXPECT_EQ(count(mem[0], "used"), (16384000ull - 2048000 - 512000 - 4096000 - 256000) * 1024);
  EXPECT_DOUBLE_EQ(number(mem[0], "used_percent"), 100.0 * 9472000 / 16384000);

  const auto swap = modulePoints("swap", kWhen, source, none);
  ASSERT_EQ(swap.size(), 1u);
  EXPECT_EQ(count(swap[0], "total"), 2097152ull * 1024);
  EXPECT_EQ(count(swap[0], "free"), 1048576ull * 1024);
  EXPECT_EQ(count(swap[0], "used"), 1048576ull * 1024);
  EXPECT_DOUBLE_EQ(number(swap[0], "used_percent"), 50.0);

  const auto disk = modulePoints("disk", kWhen, source, none);
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(count(disk[0], "total"), 4096u * 1000);
  EXPECT_EQ(count(disk[0], "free"), 4096u * 300);
  EXPECT_EQ(count(disk[0], "used"), 4096u * 600);
  EXPECT_DOUBLE_EQ(number(disk[0], "used_percent"), 100.0 * 600 / 900);

  const auto diskio = modulePoints("diskio", kWhen, source, none);
  std::vector<std::string> devices;
  for (const auto& p : diskio) devices.push_back(tag(p, "device"));
  // loop0 and zram0 by name, sdb and sdb1 for never having been used.
  EXPECT_EQ(devices, (std::vector<std::string>{"sda", "sda1", "nvme0n1", "dm-0"}));
  ASSERT_FALSE(diskio.empty());
  EXPECT_EQ(count(diskio[0], "reads"), 5000u);
  EXPECT_EQ(count(diskio[0], "writes"), 6000u);
  EXPECT_EQ(count(diskio[0], "read_bytes"), 400000ull * 512);
  EXPECT_EQ(count(diskio[0], "write_bytes"), 800000ull * 512);
  EXPECT_EQ(count(diskio[0], "read_time"), 3000u);
  EXPECT_EQ(count(diskio[0], "write_time"), 9000u);
  EXPECT_EQ(count(diskio[0], "io_time"), 7000u);

  const auto net = modulePoints("net", kWhen, source, none);
  std::vector<std::string> interfaces;
  for (const auto& p : net) interfaces.push_back(tag(p, "interface"));
  // lo and lowpan0 both begin with "lo".
  EXPECT_EQ(interfaces, (std::vector<std::string>{"eth0", "bond0", "eth0.100", "wlan0"}));
  ASSERT_FALSE(net.empty());
  EXPECT_EQ(count(net[0], "bytes_recv"), 9000000u);
  EXPECT_EQ(count(net[0], "packets_recv"), 60000u);
  EXPECT_EQ(count(net[0], "err_in"), 1u);
  EXPECT_EQ(count(net[0], "drop_in"), 2u);
  EXPECT_EQ(count(net[0], "bytes_sent"), 7000000u);
  EXPECT_EQ(count(net[0], "packets_sent"), 50000u);
  EXPECT_EQ(count(net[0], "err_out"), 3u);
  EXPECT_EQ(count(net[0], "drop_out"), 4u);

  EXPECT_TRUE(modulePoints("snmp-or-anything", kWhen, source, none).empty());
}

// A copy of the fixture tree with some files replaced or removed.
class AlteredHost {
 public:
  AlteredHost() { fs::copy(kFixtureProc, dir_.path(), fs::copy_options::recursive); }
  void write(const std::string& name, const std::string& text) { dir_.write(name, text); }
  void remove(const std::string& name) { fs::remove(dir_ / name); }
  std::string root() const { return dir_.str(); }

 private:
  testkit::TempDir dir_;
};

TEST_F(CollectTest, AModuleThatCannotReadItsStatisticsIsMissingAloneAndTheRunHasNoError) {
  struct Case {
    const char* name;
    std::function<void(AlteredHost&)> alter;
    std::vector<std::string> want;
  } cases[] = {
      {"memory without MemTotal",
       [](AlteredHost& h) {
         h.write("meminfo", "MemFree: 100 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
       },
       {"cpu", "disk", "disk", "disk", "disk", "disk", "diskio", "diskio", "diskio", "diskio",
        "net", "net", "net", "net", "swap"}},
      {"no meminfo: neither memory nor swap",
       [](AlteredHost& h) { h.remove("meminfo"); },
       {"cpu", "disk", "disk", "disk", "disk", "disk", "diskio", "diskio", "diskio", "diskio",
        "net", "net", "net", "net"}},
      {"no stat, no diskstats, no net/dev, no mount table",
       [](AlteredHost& h) {
         for (const char* f : {"stat", "diskstats", "net/dev", "self/mountinfo"}) h.remove(f);
       },
       {"mem", "swap"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlteredHost host;
    c.alter(host);
    const Collected run = Get(kWhen, platform::HostStats({.proc = host.root()}, prober));
    EXPECT_TRUE(run.err.ok());
    EXPECT_EQ(measurements(run.points), c.want);
  }
}

TEST_F(CollectTest, AHostWithoutSwapHasOneSwapPointOfZero) {
  AlteredHost host;
  host.write("meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
  const auto swap =
      modulePoints("swap", kWhen, platform::HostStats({.proc = host.root()}, prober), Tags{});
  ASSERT_EQ(swap.size(), 1u);
  EXPECT_EQ(count(swap[0], "total"), 0u);
  EXPECT_EQ(count(swap[0], "used"), 0u);
  EXPECT_EQ(number(swap[0], "used_percent"), 0.0);
}

TEST_F(CollectTest, RunsFromSeveralThreadsAtOnceGiveTheSameResult) {
  const Collected first = Get(kWhen, source);
  std::vector<Collected> runs(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : runs) threads.emplace_back([&] { r = Get(kWhen, source); });
  }
  for (const auto& r : runs) EXPECT_EQ(r.points, first.points);
}

// The entry point the metrics routine calls, relocated by the environment
// onto the fixture counters and a directory standing for the host's disks.
TEST(CollectFromEnvironment, ReadsTheRelocatedRootsAndShowsPathsWithoutThePrefix) {
  testkit::TempDir hostRoot;
  for (const char* dir : {"home", "data", "mnt/nfs share", "mnt/tab\tdir"}) {
    fs::create_directories(hostRoot / dir);
  }
  ::setenv("TARVELO_PROC_ROOT", kFixtureProc.c_str(), 1);
  ::setenv("TARVELO_HOST_ROOT", (hostRoot.str() + "/").c_str(), 1);
  const auto before = std::chrono::system_clock::now();
  const Collected run = Get();
  ::unsetenv("TARVELO_PROC_ROOT");
  ::unsetenv("TARVELO_HOST_ROOT");

  ASSERT_TRUE(run.err.ok());
  ASSERT_FALSE(run.points.empty());
  EXPECT_GE(run.points.front().time(), before);
  std::vector<std::string> paths;
  for (const auto& p : only(run.points, "disk")) {
    paths.push_back(tag(p, "path"));
    EXPECT_GT(count(p, "total"), 0u);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/", "/home", "/data", "/mnt/nfs share", "/mnt/tab\tdir"}));
  EXPECT_EQ(only(run.points, "cpu").size(), 1u);
  EXPECT_EQ(only(run.points, "swap").size(), 1u);
}

}  // namespace
}  // namespace metrics
