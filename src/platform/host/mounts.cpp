#include "platform/host/mounts.h"

#include <iterator>

#include "platform/host/proc_text.h"

namespace platform {
namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// The next field of a mount-table line. The kernel escapes blanks inside
// fields, so a single space always separates two of them.
std::string_view nextField(std::string_view& rest) {
  const size_t end = rest.find(' ');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

}  // namespace

std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<Partition> parseMountInfo(std::string_view text) {
  // 36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
  std::vector<Partition> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    for (int skip = 0; skip < 4; ++skip) nextField(line);  // id, parent, major:minor, root
    const std::string_view mountPoint = nextField(line);
    const std::string_view options = nextField(line);
    // Optional fields ("shared:1", "master:2") run up to a lone "-".
    std::string_view f = nextField(line);
    while (!f.empty() && f != "-") f = nextField(line);
    if (f != "-" || mountPoint.empty()) continue;
    const std::string_view fsType = nextField(line);
    const std::string_view device = nextField(line);
    if (fsType.empty()) continue;
    parts.push_back({unescapeMountField(device), unescapeMountField(mountPoint),
                     unescapeMountField(fsType), std::string(options)});
  }
  return parts;
}

std::vector<Partition> parseProcMounts(std::string_view text) {
  // /dev/sda1 / ext4 rw,relatime 0 0
  std::vector<Partition> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    const std::string_view device = nextField(line);
    const std::string_view mountPoint = nextField(line);
    const std::string_view fsType = nextField(line);
    const std::string_view options = nextField(line);
    if (mountPoint.empty() || fsType.empty()) continue;
    parts.push_back({unescapeMountField(device), unescapeMountField(mountPoint),
                     unescapeMountField(fsType), std::string(options)});
  }
  return parts;
}

namespace {

// The table this thread read last, and where from.
struct ReadTable {
  std::string path;
  PartitionTable partitions;
};

ReadTable& lastTable() {
  thread_local ReadTable table;
  return table;
}

}  // namespace

Result<PartitionTable> readPartitions(const std::string& procRoot, bool hostView) {
  std::string& buffer = procBuffer();
  const std::string mountInfo[] = {procRoot + "/1/mountinfo", procRoot + "/self/mountinfo"};
  // Making the mount table is the dearest read of a metrics run for the
  // kernel (every mount's path and options are formatted anew), and the
  // table changes seldom: while the kernel reports no change, the last one
  // read serves again.
  ReadTable& last = lastTable();
  for (size_t i = hostView ? 0 : 1; i < std::size(mountInfo); ++i) {
    if (last.path == mountInfo[i]) {
      if (!mountTableMayHaveChanged(last.path)) return last.partitions;
      // The change is reported once: a read that fails now must not leave
      // the old table to serve later.
      last = {};
    }
    if (readProcFile(mountInfo[i], buffer).ok()) {
      last = {mountInfo[i], std::make_shared<const std::vector<Partition>>(parseMountInfo(buffer))};
      trimProcBuffer();
      return last.partitions;
    }
  }
  last = {};
  Status read = readProcFile(procRoot + "/mounts", buffer);
  if (!read.ok()) return std::move(read).error();
  PartitionTable parts = std::make_shared<const std::vector<Partition>>(parseProcMounts(buffer));
  trimProcBuffer();
  return parts;
}

}  // namespace platform
