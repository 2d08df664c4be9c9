#pragma once
// Memory and swap from /proc/meminfo.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace platform {

// The /proc/meminfo lines the collectors use, in bytes; a line the kernel
// did not write stays empty.
struct MemInfo {
  std::optional<std::uint64_t> total, free, available, buffers, cached, sReclaimable;
  std::optional<std::uint64_t> activeFile, inactiveFile;
  std::optional<std::uint64_t> swapTotal, swapFree;
};

// Reads the lines it knows, in kB or unit-less; others, and lines it cannot
// read, are skipped.
MemInfo parseMemInfo(std::string_view text);

// Sum of the "low" watermarks of every zone in a /proc/zoneinfo text, in
// pages: what the kernel keeps back when it estimates available memory.
std::uint64_t parseLowWatermarkPages(std::string_view zoneinfo);

struct VirtualMemory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double usedPercent = 0;  // 0 when the total is 0
};

// used = total - free - buffers - page cache - reclaimable slab. Kernels
// before 3.14 do not write MemAvailable; it is then estimated much as newer
// kernels compute it: free memory and the reclaimable halves of the page
// cache and the slab, less the low watermarks (`lowWatermarkBytes`).
// An error without MemTotal or MemFree.
Result<VirtualMemory> virtualMemory(const MemInfo& info, std::uint64_t lowWatermarkBytes);

struct SwapMemory {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double usedPercent = 0;  // 0 without swap
};

// A kernel without swap lines has no swap.
SwapMemory swapMemory(const MemInfo& info);

}  // namespace platform
