// The one way the process ends, when a thread left behind holds the lock of
// a standard stream: the logger's error drain blocked in a write to a
// journal that no longer reads.

#include "agent/process_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "testkit/eventually.h"

extern char** environ;

// ThreadSanitizer's runtime wraps _exit and flushes the standard streams in
// it, so under it the process waits for the lock whatever the agent does.
#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace {

using namespace std::chrono_literals;

// Run in a process of its own by the test below: another thread takes both
// streams' locks and never lets go, some output waits in stdout's buffer,
// and the process ends.
TEST(ProcessEnd, DISABLED_WithTheStreamsLockedByAThreadLeftBehind) {
  std::atomic<bool> locked{false};
  std::thread([&locked] {
    ::flockfile(stdout);
    ::flockfile(stderr);
    locked = true;
    for (;;) ::pause();
  }).detach();
  while (!locked) std::this_thread::yield();
  agent::endProcess(7);
}

TEST(ProcessEnd, NeverWaitsForAStreamLockAThreadLeftBehindHolds) {
#ifdef UNDER_THREAD_SANITIZER
  GTEST_SKIP() << "the sanitizer's own _exit flushes the streams";
#endif
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const char* argv[] = {
      exe, "--gtest_also_run_disabled_tests",
      "--gtest_filter=ProcessEnd.DISABLED_WithTheStreamsLockedByAThreadLeftBehind", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Fully buffered, as standard output is under an init system.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe, &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const bool ended =
      testkit::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the process hung at its end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
