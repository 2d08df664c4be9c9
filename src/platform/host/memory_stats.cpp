/*
 * Turns the text of /proc/meminfo and /proc/zoneinfo into memory and swap figures, reading no
 * files itself. parseMemInfo fills a MemInfo in bytes, from which virtualMemory and swapMemory
 * derive use and percentages. parseLowWatermarkPages answers in pages while virtualMemory takes
 * the watermark in bytes, so the caller must multiply by the page size in between. Nothing is kept
 * between calls.
 */
#include "platform/host/memory_stats.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/host/proc_text.h"

namespace platform {
namespace {

using Slot = std::optional<std::uint64_t> MemInfo::*;
// Keys are compared whole, so "SwapCached" is not taken for "Cached". Another line needs a MemInfo
// field and an entry here.
constexpr std::pair<std::string_view, Slot> kLines[] = {
    {"MemTotal", &MemInfo::total},          {"MemFree", &MemInfo::free},
    {"MemAvailable", &MemInfo::available},  {"Buffers", &MemInfo::buffers},
    {"Cached", &MemInfo::cached},           {"SReclaimable", &MemInfo::sReclaimable},
    {"Active(file)", &MemInfo::activeFile}, {"Inactive(file)", &MemInfo::inactiveFile},
    {"SwapTotal", &MemInfo::swapTotal},     {"SwapFree", &MemInfo::swapFree},
};

}  // namespace

MemInfo parseMemInfo(std::string_view text) {
  MemInfo info;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    Slot slot = nullptr;
    for (const auto& [name, member] : kLines) {
      if (key == name) slot = member;
    }
    if (slot == nullptr) continue;

    std::string_view values = line.substr(colon + 1);
    std::uint64_t n = 0;
    // nextWord moves `values` past the number, so the next call yields the unit, or an empty view
    // for a bare count.
    if (!parseCount(nextWord(values), n)) continue;
    const std::string_view unit = nextWord(values);
    if (unit == "kB") {
      // A count whose bytes do not fit is a damaged line, not a wrapped number.
      if (n > std::numeric_limits<std::uint64_t>::max() / 1024) continue;
      n *= 1024;
    } else if (!unit.empty()) {
      continue;
    }
    // Reached only once number and unit are both accepted, so a bad line leaves the field as it
    // was; a repeated key keeps its last good value.
    info.*slot = n;
  }
  return info;
}

std::uint64_t parseLowWatermarkPages(std::string_view zoneinfo) {
  std::uint64_t pages = 0;
  std::string_view rest = zoneinfo;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    // The first word must be exactly "low"; nextWord has then moved on to its number. Zones with
    // 16 and 4000 give 4016.
    if (nextWord(line) != "low") continue;
    std::uint64_t n = 0;
    if (parseCount(nextWord(line), n)) pages += n;
  }
  return pages;
}

namespace {

// Unsigned subtraction would wrap, so 3 less 5 gives 0.
std::uint64_t lessOrZero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Result<VirtualMemory> virtualMemory(const MemInfo& info, std::uint64_t lowWatermarkBytes) {
  if (!info.total) return Error("memory: no MemTotal line");
  if (!info.free) return Error("memory: no MemFree line");
  VirtualMemory m;
  m.total = *info.total;
  m.free = *info.free;
  const std::uint64_t buffers = info.buffers.value_or(0);
  const std::uint64_t cached = info.cached.value_or(0);
  const std::uint64_t slab = info.sReclaimable.value_or(0);

  if (info.available) {
    m.available = *info.available;
  } else {
    const std::uint64_t low = lowWatermarkBytes;
    const std::uint64_t pageCache =
        info.activeFile && info.inactiveFile ? *info.activeFile + *info.inactiveFile : cached;
    std::uint64_t estimate = lessOrZero(m.free, low);
    // Cache and slab each give up the watermark, but at most half of themselves: free 1000, low
    // 100, cache 600 and slab 100 make 900 + 500 + 50 = 1450.
    estimate += pageCache - std::min(pageCache / 2, low);
    estimate += slab - std::min(slab / 2, low);
    m.available = std::min(estimate, m.total);
  }

  // A container's view (an emulated meminfo) can count more cache than
  // memory; "used" then falls back to what is not free rather than wrapping
  // round to an absurd number.
  const std::uint64_t notFree = lessOrZero(m.total, m.free);
  const std::uint64_t reclaimable = buffers + cached + slab;
  // With total 1000 and free 200, a reclaimable 300 gives 500 used, while 900 exceeds the 800 not
  // free and gives 800.
  m.used = reclaimable <= notFree ? notFree - reclaimable : notFree;
  // An emulated meminfo can say "MemTotal: 0"; the share is then 0, not NaN
  // (which the writer would silently leave out).
  m.usedPercent =
      m.total == 0 ? 0.0 : 100.0 * static_cast<double>(m.used) / static_cast<double>(m.total);
  return m;
}

SwapMemory swapMemory(const MemInfo& info) {
  SwapMemory s;
  s.total = info.swapTotal.value_or(0);
  s.free = info.swapFree.value_or(0);
  s.used = lessOrZero(s.total, s.free);
  s.usedPercent =
      s.total == 0 ? 0.0 : 100.0 * static_cast<double>(s.used) / static_cast<double>(s.total);
  return s;
}

}  // namespace platform
