#pragma once
// The host statistics one collection run reads: CPU times, memory, swap,
// file-system usage, disk and network counters, all from the kernel's
// counter files and statvfs.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/cpu_times.h"
#include "platform/host/disk_io.h"
#include "platform/host/fs_usage.h"
#include "platform/host/memory_stats.h"
#include "platform/host/mounts.h"
#include "platform/host/net_io.h"
#include "platform/result.h"

namespace platform {

// Where the statistics are read. When the agent runs in a container, the
// host's /proc and its file systems are usually mounted somewhere inside it.
struct HostRoots {
  std::string proc = "/proc";  // the kernel's counter files
  std::string host;            // prefix of the host's mount points; empty: none
};

// The roots the environment names: TARVELO_PROC_ROOT for the counter files,
// TARVELO_HOST_ROOT for the prefix of the mount points. Unset or empty means
// the defaults; trailing slashes are dropped, so "/" as a prefix is none.
HostRoots hostRootsFromEnvironment();

struct DiskUsageList {
  // Of equal length, in mount order: usage[i] is the file system of
  // *partitions[i], an entry of `table`.
  std::vector<DiskUsage> usage;
  std::vector<const Partition*> partitions;
  PartitionTable table;
};

// A source of statistics. It keeps no readings, so one source serves any
// number of threads at once, except a copy made for one run (forOneRun);
// stuck mount points are remembered by the prober it uses, which outlives it.
class HostStats {
 public:
  explicit HostStats(HostRoots roots = {}, FsUsageProber& prober = FsUsageProber::process());
  // The roots read from the environment now, and the process's prober.
  static HostStats fromEnvironment();

  const HostRoots& roots() const { return roots_; }

  // A copy of this source for one collection run on one thread: memory and
  // swap then come from one reading of /proc/meminfo, so the two agree and
  // the kernel makes that file once a run.
  HostStats forOneRun() const;

  // One record, the aggregate of all CPUs, labelled "cpu-total".
  Result<std::vector<CpuTimes>> cpuTimes() const;
  Result<VirtualMemory> virtualMemory() const;
  Result<SwapMemory> swapMemory() const;
  // Every mounted file system whose type is neither in `fsTypeExclude` nor
  // "autofs" (whose mount points would trigger the automounter), with its
  // usage. Usage is asked at the host prefix plus the mount point but shown
  // with the mount point alone; a file system whose usage cannot be read in
  // time is left out without an error.
  Result<DiskUsageList> diskUsage(std::span<const std::string_view> fsTypeExclude) const;
  Result<std::vector<DiskIoCounters>> diskIoCounters() const;
  Result<std::vector<NetIoCounters>> netIoCounters() const;

 private:
  // Relocated onto a host's /proc, per-process views are read as process 1
  // sees them.
  bool hostView() const { return roots_.proc != "/proc"; }
  Result<MemInfo> memInfo() const;

  HostRoots roots_;
  FsUsageProber* prober_;
  long ticksPerSecond_;
  std::uint64_t pageSize_;
  // Kept only in a copy for one run.
  bool oneRun_ = false;
  mutable std::optional<Result<MemInfo>> runMemInfo_;
};

}  // namespace platform
