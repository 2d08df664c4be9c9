/*
 * Reads the network interface counters from procfs into this thread's shared buffer and parses
 * them there. readNetIo hands the text to parseNetDev and trims the buffer before returning. The
 * parsed interfaces own their names, so nothing in the result points into the buffer once it is
 * trimmed or reused.
 */
#include "platform/host/net_io.h"

#include <array>

#include "platform/host/proc_text.h"
#include "platform/strings.h"

namespace platform {

std::vector<NetIoCounters> parseNetDev(std::string_view text) {
  //   eth0: 1234 5 0 0 0 0 0 0   5678 9 0 0 0 0 0 0
  // Old kernels write no space after the colon once a byte count is long.
  std::vector<NetIoCounters> interfaces;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    if (name.empty() || name.find_first_of(" \t|") != std::string_view::npos) continue;
    // Cutting at the colon rather than at a blank makes "eth0:1234" and "eth0: 1234" read alike.
    line.remove_prefix(colon + 1);

    // receive: bytes packets errs drop fifo frame compressed multicast,
    // transmit: bytes packets errs drop ...
    std::array<std::uint64_t, 12> n{};
    size_t count = 0;
    for (std::string_view word = nextWord(line); !word.empty() && count < n.size();
         word = nextWord(line)) {
      if (!parseCount(word, n[count])) break;
      ++count;
    }
    // Receive fills columns 0 to 7, so transmit starts at 8 and its drops are column 11, the last
    // one needed.
    if (count < n.size()) continue;
    NetIoCounters c{.name = std::string(name),
                    .bytesSent = n[8],
                    .bytesRecv = n[0],
                    .packetsSent = n[9],
                    .packetsRecv = n[1],
                    .errIn = n[2],
                    .errOut = n[10],
                    .dropIn = n[3],
                    .dropOut = n[11]};
    interfaces.push_back(std::move(c));
  }
  return interfaces;
}

Result<std::vector<NetIoCounters>> readNetIo(const std::string& procRoot, bool hostView) {
  std::string& buffer = procBuffer();
  // When process 1's table cannot be read, this falls through to the plain path, and only that
  // second failure is reported.
  if (hostView && readProcFile(procRoot + "/1/net/dev", buffer).ok()) {
    auto interfaces = parseNetDev(buffer);
    trimProcBuffer();
    return interfaces;
  }
  if (Status read = readProcFile(procRoot + "/net/dev", buffer); !read.ok()) {
    return std::move(read).error();
  }
  auto interfaces = parseNetDev(buffer);
  trimProcBuffer();
  return interfaces;
}

}  // namespace platform
