#include "platform/host/host_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/host/proc_text.h"

namespace platform {
namespace {

std::string rootFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  std::string root = value != nullptr ? value : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

HostRoots hostRootsFromEnvironment() {
  HostRoots roots;
  if (std::string proc = rootFromEnvironment("TARVELO_PROC_ROOT"); !proc.empty()) {
    roots.proc = std::move(proc);
  }
  roots.host = rootFromEnvironment("TARVELO_HOST_ROOT");
  return roots;
}

HostStats::HostStats(HostRoots roots, FsUsageProber& prober)
    : roots_(std::move(roots)),
      prober_(&prober),
      ticksPerSecond_(::sysconf(_SC_CLK_TCK)),
      pageSize_(static_cast<std::uint64_t>(std::max(::sysconf(_SC_PAGESIZE), 0L))) {}

HostStats HostStats::fromEnvironment() { return HostStats(hostRootsFromEnvironment()); }

Result<std::vector<CpuTimes>> HostStats::cpuTimes() const {
  std::string& buffer = procBuffer();
  if (Status read = readProcFile(roots_.proc + "/stat", buffer); !read.ok()) {
    return std::move(read).error();
  }
  auto total = parseCpuTotal(buffer, ticksPerSecond_);
  trimProcBuffer();
  if (!total.ok()) return total.error();
  return std::vector<CpuTimes>{std::move(total).value()};
}

HostStats HostStats::forOneRun() const {
  HostStats run(roots_, *prober_);
  run.oneRun_ = true;
  return run;
}

Result<MemInfo> HostStats::memInfo() const {
  if (runMemInfo_) return *runMemInfo_;
  Result<MemInfo> info = [&]() -> Result<MemInfo> {
    std::string& buffer = procBuffer();
    if (Status read = readProcFile(roots_.proc + "/meminfo", buffer); !read.ok()) {
      return std::move(read).error();
    }
    return parseMemInfo(buffer);
  }();
  if (oneRun_) runMemInfo_ = info;
  return info;
}

Result<VirtualMemory> HostStats::virtualMemory() const {
  const auto info = memInfo();
  if (!info.ok()) return info.error();
  std::uint64_t lowWatermark = 0;
  // Only kernels without MemAvailable need the watermarks for the estimate.
  if (!info->available) {
    std::string& buffer = procBuffer();
    if (readProcFile(roots_.proc + "/zoneinfo", buffer).ok()) {
      lowWatermark = parseLowWatermarkPages(buffer) * pageSize_;
    }
    trimProcBuffer();
  }
  return platform::virtualMemory(*info, lowWatermark);
}

Result<SwapMemory> HostStats::swapMemory() const {
  const auto info = memInfo();
  if (!info.ok()) return info.error();
  return platform::swapMemory(*info);
}

Result<DiskUsageList> HostStats::diskUsage(std::span<const std::string_view> fsTypeExclude) const {
  auto table = readPartitions(roots_.proc, hostView());
  if (!table.ok()) return table.error();

  // Decided over the whole table, excluded types included: a mount beneath
  // an automount point or a network mount is reached through it. It depends
  // on the table alone, so it is worked out again only for a new one.
  thread_local struct {
    PartitionTable table;
    std::vector<bool> mayBlock;
  } derived;
  if (derived.table != *table) derived = {*table, statsMayBlock(**table)};

  DiskUsageList list;
  list.table = std::move(table).value();
  list.usage.reserve(list.table->size());
  list.partitions.reserve(list.table->size());
  std::string target;
  for (size_t i = 0; i < list.table->size(); ++i) {
    const Partition& p = (*list.table)[i];
    if (p.fsType == "autofs" ||
        std::find(fsTypeExclude.begin(), fsTypeExclude.end(), p.fsType) != fsTypeExclude.end()) {
      continue;
    }
    target.assign(roots_.host).append(p.mountPoint);
    // Local and in-memory file systems reached through others like them are
    // asked here, the rest through a helper thread under a deadline: a
    // wake-up per mount per run is most of what a helper costs.
    auto stats = prober_->probe(target, derived.mayBlock[i]);
    if (!stats.ok()) continue;
    list.usage.push_back(platform::diskUsage(*stats, p.mountPoint, p.fsType));
    list.partitions.push_back(&p);
  }
  return list;
}

Result<std::vector<DiskIoCounters>> HostStats::diskIoCounters() const {
  return readDiskIo(roots_.proc);
}

Result<std::vector<NetIoCounters>> HostStats::netIoCounters() const {
  return readNetIo(roots_.proc, hostView());
}

}  // namespace platform
