// Starting the updater detached: what the started program inherits, and what
// the start runs in the process between.
#include "platform/host/detached_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "testkit/eventually.h"
#include "testkit/log_recorder.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The descriptors the started shell holds, as it lists them itself.
std::string descriptorsOfAnOrphan(const testkit::TempDir& dir, const platform::OrphanOptions& o) {
  const auto out = dir / "fds";
  const auto done = dir / "done";
  const auto st = platform::startOrphan(
      "/bin/sh", {"-c", "ls /proc/$$/fd >\"$1\"; : >\"$2\"", "sh", out.string(), done.string()}, o);
  EXPECT_TRUE(st.ok()) << st->message;
  // Generous: the shell is nobody's child, and a machine running the whole
  // suite at once can keep it from its first step for seconds.
  EXPECT_TRUE(testkit::eventually([&] { return std::filesystem::exists(done); }, 30s));
  return testkit::readFile(out);
}

TEST(StartOrphan, PassesOnNoDescriptorWithOrWithoutCloseRange) {
  // Inheritable descriptors of ours, low and high.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 3);
  ASSERT_EQ(::dup2(plain, 150), 150);
  ASSERT_EQ(::dup2(plain, 700), 700);
  for (const bool missing : {false, true}) {
    testkit::TempDir dir;
    platform::OrphanOptions o;
    o.closeRangeMissing = missing;
    const std::string listed = descriptorsOfAnOrphan(dir, o);
    // 0, 1 and 2, and at most what the shell opens for itself (the
    // redirection of ls, on some shells); nothing of ours.
    for (const int fd : {plain, 150, 700})
      EXPECT_EQ(("\n" + listed).find("\n" + std::to_string(fd) + "\n"), std::string::npos)
          << "close_range missing: " << missing << "; fd " << fd << " in:\n"
          << listed;
  }
  ::close(plain);
  ::close(150);
  ::close(700);
}

// Counts, across processes, the fork handlers run in children.
std::atomic<int>* childHandlerRuns = nullptr;

TEST(StartOrphan, RunsNoForkHandlerInTheProcessBetween) {
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  childHandlerRuns = new (shared) std::atomic<int>(0);
  ASSERT_EQ(::pthread_atfork(nullptr, nullptr, [] { childHandlerRuns->fetch_add(1); }), 0);
  testkit::TempDir dir;
  (void)descriptorsOfAnOrphan(dir, {});
  // Once, in the process between, from the fork that makes it; never in
  // the started program's own start, which happens in that process.
  EXPECT_EQ(childHandlerRuns->load(), 1);
}

}  // namespace
