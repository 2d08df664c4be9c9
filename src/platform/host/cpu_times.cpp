#include "platform/host/cpu_times.h"

#include <array>
#include <cstdint>

#include "platform/host/proc_text.h"

namespace platform {

Result<CpuTimes> parseCpuTotal(std::string_view procStat, long ticksPerSecond) {
  if (ticksPerSecond <= 0) return Error("cpu times: no clock tick rate");
  std::string_view rest = procStat;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    if (nextWord(line) != "cpu") continue;

    // user nice system idle iowait irq softirq steal guest guest_nice
    std::array<std::uint64_t, 10> ticks{};
    size_t columns = 0;
    for (std::string_view word = nextWord(line); !word.empty() && columns < ticks.size();
         word = nextWord(line)) {
      if (!parseCount(word, ticks[columns])) {
        return Error("cpu times: unreadable cpu line", std::string(word));
      }
      ++columns;
    }
    if (columns < 4)
      return Error("cpu times: cpu line has " + std::to_string(columns) + " columns");

    const auto seconds = [&](size_t i) {
      return static_cast<double>(ticks[i]) / static_cast<double>(ticksPerSecond);
    };
    CpuTimes t;
    t.label = kCpuTotalLabel;
    t.user = seconds(0);
    t.nice = seconds(1);
    t.system = seconds(2);
    t.idle = seconds(3);
    t.iowait = seconds(4);
    t.irq = seconds(5);
    t.softirq = seconds(6);
    t.steal = seconds(7);
    t.guest = seconds(8);
    t.guestNice = seconds(9);
    return t;
  }
  return Error("cpu times: no cpu line");
}

}  // namespace platform
