// What the agent gives back once its start is over.

#include "platform/host/memory_use.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testkit/temp_dir.h"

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

// Run in a copy of this test program that no other process maps: the
// kernel gives back only pages that are the caller's alone, and tests run
// side by side from one file.
TEST(MemoryUse, DISABLED_InAPrivateCopy) {
  const long before = residentCodeKb();
  ASSERT_GT(before, 0);
  platform::releaseStartupMemory();
  const long after = residentCodeKb();
  EXPECT_LT(after, before / 2) << "before " << before << " kB, after " << after << " kB";
  // The code still runs: what is used comes back from the file.
  EXPECT_GT(residentCodeKb(), 0);
}

TEST(MemoryUse, CodeReadAtTheStartLeavesMemoryAndComesBackWhenUsed) {
  testkit::TempDir dir;
  const auto copy = dir.path() / "private-copy";
  std::filesystem::copy_file("/proc/self/exe", copy);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(copy.c_str(), copy.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=MemoryUse.DISABLED_InAPrivateCopy", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
