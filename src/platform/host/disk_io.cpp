#include "platform/host/disk_io.h"

#include <array>

#include "platform/host/proc_text.h"

namespace platform {
namespace {

// The kernel counts sectors of 512 bytes in its statistics, whatever the
// device's own sector size.
constexpr std::uint64_t kSectorBytes = 512;

}  // namespace

std::vector<DiskIoCounters> parseDiskStats(std::string_view text) {
  std::vector<DiskIoCounters> devices;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    nextWord(line);  // major
    nextWord(line);  // minor
    const std::string_view name = nextWord(line);
    if (name.empty()) continue;

    // reads merged sectors ms | writes merged sectors ms | in-flight io-ms weighted-ms | ...
    std::array<std::uint64_t, 11> n{};
    size_t count = 0;
    bool readable = true;
    for (std::string_view word = nextWord(line); !word.empty() && count < n.size();
         word = nextWord(line)) {
      if (!parseCount(word, n[count++])) {
        readable = false;
        break;
      }
    }
    if (!readable) continue;

    DiskIoCounters d;
    if (count == n.size()) {
      d = {.reads = n[0],
           .writes = n[4],
           .readBytes = n[2] * kSectorBytes,
           .writeBytes = n[6] * kSectorBytes,
           .readTime = n[3],
           .writeTime = n[7],
           .ioTime = n[9]};
    } else if (count == 4) {
      // reads sectors-read writes sectors-written
      d = {.reads = n[0],
           .writes = n[2],
           .readBytes = n[1] * kSectorBytes,
           .writeBytes = n[3] * kSectorBytes};
    } else {
      continue;
    }
    if (d.reads == 0 && d.writes == 0 && d.readBytes == 0 && d.writeBytes == 0 && d.readTime == 0 &&
        d.writeTime == 0 && d.ioTime == 0) {
      continue;
    }
    d.name = name;
    devices.push_back(std::move(d));
  }
  return devices;
}

Result<std::vector<DiskIoCounters>> readDiskIo(const std::string& procRoot) {
  std::string& buffer = procBuffer();
  bool missing = false;
  if (Status read = readProcFile(procRoot + "/diskstats", buffer, &missing); !read.ok()) {
    if (missing) return std::vector<DiskIoCounters>{};
    return std::move(read).error();
  }
  auto devices = parseDiskStats(buffer);
  trimProcBuffer();
  return devices;
}

}  // namespace platform
