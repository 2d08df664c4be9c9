#pragma once
// Time the CPUs have spent in each state since boot, from /proc/stat.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Seconds since boot in each state, summed over all CPUs. Guest time is
// already counted in user time and guest-nice time in nice time, as the
// kernel counts them.
struct CpuTimes {
  std::string label;
  double user = 0;
  double system = 0;
  double idle = 0;
  double nice = 0;
  double iowait = 0;
  double irq = 0;
  double softirq = 0;
  double steal = 0;
  double guest = 0;
  double guestNice = 0;
};

// The label the aggregate of all CPUs is given.
inline constexpr std::string_view kCpuTotalLabel = "cpu-total";

// The aggregate "cpu" line of a /proc/stat text, its tick counts divided by
// `ticksPerSecond` (the kernel's USER_HZ). Older kernels write fewer columns;
// the ones they lack are 0. An error when there is no such line or it has
// fewer than the four columns every kernel writes.
Result<CpuTimes> parseCpuTotal(std::string_view procStat, long ticksPerSecond);

}  // namespace platform
