// The readers of the kernel's counter files (/proc/stat, /proc/meminfo,
// /proc/zoneinfo, the mount tables, /proc/diskstats, /proc/net/dev). Every
// input is handed to every reader as the whole file: the seeds in
// fuzz/corpus/proc_readers are such files as they are, and a line one reader
// skips is the next one's food. In a container the files can be emulated
// ones (a FUSE /proc), so nothing is assumed about their shape.
//
// Besides crashes and sanitizer reports it checks what the metrics rely on:
// shares are percentages, used memory never exceeds the total, records have
// the names they are keyed by, and a path the kernel escapes in the mount
// table comes back byte for byte.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/boot_time.h"
#include "platform/host/cpu_times.h"
#include "platform/host/disk_io.h"
#include "platform/host/memory_stats.h"
#include "platform/host/mounts.h"
#include "platform/host/net_io.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

bool isPercent(double p) { return std::isfinite(p) && p >= 0 && p <= 100; }

// The kernel's escaping of a path in the mount table: blanks, newlines and
// backslashes as a backslash and three octal digits.
std::string kernelEscaped(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto b = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    } else {
      out += c;
    }
  }
  return out;
}

void memory(std::string_view text) {
  const platform::MemInfo info = platform::parseMemInfo(text);
  const std::uint64_t low = platform::parseLowWatermarkPages(text) * 4096;
  if (auto vm = platform::virtualMemory(info, low); vm.ok()) {
    if (vm->used > vm->total) broken("more memory used than there is");
    if (!info.available && vm->available > vm->total) broken("estimated more available than total");
    if (!isPercent(vm->usedPercent)) broken("memory share is no percentage");
  }
  const platform::SwapMemory swap = platform::swapMemory(info);
  if (swap.used > swap.total || !isPercent(swap.usedPercent)) broken("swap figures disagree");
}

void mountTables(std::string_view text) {
  for (const auto parse : {&platform::parseMountInfo, &platform::parseProcMounts}) {
    for (const platform::Partition& p : parse(text)) {
      if (p.mountPoint.empty() || p.fsType.empty())
        broken("a partition without mount point or type");
    }
  }
  // What the kernel escapes, the reader restores, whatever the path holds.
  const std::string path(text.substr(0, 256));
  if (platform::unescapeMountField(kernelEscaped(path)) != path) broken("escaping does not undo");
  if (platform::unescapeMountField(text).size() > text.size()) broken("unescaping grew a field");
  const std::string line = "/dev/x " + kernelEscaped(path) + " ext4 rw 0 0\n";
  const auto parts = platform::parseProcMounts(line);
  if (!path.empty() && (parts.size() != 1 || parts[0].mountPoint != path)) {
    broken("an escaped mount point does not read back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto cpu = platform::parseCpuTotal(text, 100); cpu.ok()) {
    for (const double s : {cpu->user, cpu->system, cpu->idle, cpu->nice, cpu->iowait, cpu->irq,
                           cpu->softirq, cpu->steal, cpu->guest, cpu->guestNice}) {
      if (!std::isfinite(s) || s < 0) broken("a CPU time is negative or not finite");
    }
  }
  if (auto boot = platform::parseKernelBootTime(text); boot.ok()) {
    if (boot->time_since_epoch().count() <= 0) broken("boot time at or before the epoch");
  }
  memory(text);
  mountTables(text);
  for (const auto& d : platform::parseDiskStats(text)) {
    if (d.name.empty()) broken("a disk without a name");
  }
  for (const auto& n : platform::parseNetDev(text)) {
    if (n.name.empty() || n.name.find_first_of(" \t|:") != std::string::npos) {
      broken("an interface name with a separator in it");
    }
  }
  return 0;
}
