#pragma once
// Block-device I/O counters since boot, from /proc/diskstats.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct DiskIoCounters {
  std::string name;         // the kernel's device name: "sda", "nvme0n1p2", "dm-0"
  std::uint64_t reads = 0;  // completed requests
  std::uint64_t writes = 0;
  std::uint64_t readBytes = 0;  // sectors x 512, whatever the device's own sector size
  std::uint64_t writeBytes = 0;
  std::uint64_t readTime = 0;  // milliseconds
  std::uint64_t writeTime = 0;
  std::uint64_t ioTime = 0;
};

// The devices of a /proc/diskstats text in the kernel's order, leaving out
// those whose counters are all zero (never used since boot). Partition lines
// of kernels before 2.6.25 carry only four counters and are read as such;
// other lines without the full layout are skipped.
std::vector<DiskIoCounters> parseDiskStats(std::string_view text);

// `procRoot`/diskstats; a kernel without it has no counters, which is an
// empty list and no error.
Result<std::vector<DiskIoCounters>> readDiskIo(const std::string& procRoot);

}  // namespace platform
