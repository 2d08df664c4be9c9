#pragma once
// Network interface counters since boot, from /proc/net/dev.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct NetIoCounters {
  std::string name;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesRecv = 0;
  std::uint64_t packetsSent = 0;
  std::uint64_t packetsRecv = 0;
  std::uint64_t errIn = 0;
  std::uint64_t errOut = 0;
  std::uint64_t dropIn = 0;
  std::uint64_t dropOut = 0;
};

// The interfaces of a /proc/net/dev text in the kernel's order. The two
// heading lines, and lines without the receive and transmit columns, are
// skipped.
std::vector<NetIoCounters> parseNetDev(std::string_view text);

// The interfaces of the network namespace `procRoot` shows; with `hostView`
// those of process 1 first (see readPartitions).
Result<std::vector<NetIoCounters>> readNetIo(const std::string& procRoot, bool hostView);

}  // namespace platform
