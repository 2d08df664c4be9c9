// What the agent gives back once its start is over.

#include "platform/host/memory_use.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Resident kilobytes of the executable's own code and constants, from
// /proc/self/smaps.
long residentCodeKb() {
  char exe[PATH_MAX] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return -1;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  long total = 0;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (line.find('-') < line.find(' ') && (fields >> range >> perms >> offset >> dev >> inode)) {
      fields >> path;
      ours = path == exe && perms.find('w') == std::string::npos;
      continue;
    }
    if (ours && line.starts_with("Rss:")) total += std::stol(line.substr(4));
  }
  return total;
}

TEST(MemoryUse, CodeReadAtTheStartLeavesMemoryAndComesBackWhenUsed) {
  const long before = residentCodeKb();
  ASSERT_GT(before, 0);
  platform::releaseStartupMemory();
  const long after = residentCodeKb();
  EXPECT_LT(after, before / 2) << "before " << before << " kB, after " << after << " kB";
  // The code still runs: what is used comes back from the file.
  EXPECT_GT(residentCodeKb(), 0);
}

}  // namespace
