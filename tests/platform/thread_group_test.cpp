#include "platform/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/eventually.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

}  // namespace

TEST(ThreadGroupTest, CountsItsThreadsAndWaitsForWorkOnlyUntilTheDeadline) {
  ThreadGroup group;
  std::mutex gate;
  std::unique_lock hold(gate);
  group.spawn("worker-b", [&] { std::lock_guard wait(gate); });
  group.spawn("worker-a", [&] { std::lock_guard wait(gate); });
  // Stuck for good, as in a statvfs on a hung mount: never waited for.
  std::mutex stuck;
  std::unique_lock holdStuck(stuck);
  group.spawn(
      "statvfs", [&] { std::lock_guard wait(stuck); }, ThreadKind::Abandonable);
  EXPECT_EQ(group.live(), 2u);
  EXPECT_EQ(group.abandonedLive(), 1u);
  EXPECT_EQ(group.liveNames(), (std::vector<std::string>{"worker-a", "worker-b"}));
  EXPECT_FALSE(group.waitFor(in(20ms)));
  hold.unlock();
  EXPECT_TRUE(group.waitFor(in(10s)));
  EXPECT_EQ(group.live(), 0u);
  EXPECT_EQ(group.abandonedLive(), 1u);
  holdStuck.unlock();
  EXPECT_TRUE(testkit::eventually([&] { return group.abandonedLive() == 0; }));
}

TEST(ThreadGroupTest, AnEscapingExceptionIsReportedAndTheThreadCountedOut) {
  ThreadGroup group;
  std::mutex mutex;
  std::string seen;
  group.onEscape([&](const std::string& name, const std::string& what) {
    std::lock_guard lock(mutex);
    seen = name + ": " + what;
  });
  group.spawn("thrower", [] { throw std::runtime_error("bad input"); });
  ASSERT_TRUE(group.waitFor(in(10s)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, "thrower: bad input");
}

TEST(ThreadGroupTest, AJoinableThreadIsCountedUntilItsBodyReturns) {
  ThreadGroup group;
  std::mutex gate;
  std::unique_lock hold(gate);
  std::thread io = group.spawnJoinable("ws-io", [&] { std::lock_guard wait(gate); });
  EXPECT_EQ(group.liveNames(), (std::vector<std::string>{"ws-io"}));
  EXPECT_FALSE(group.waitFor(in(20ms)));
  hold.unlock();
  io.join();
  EXPECT_EQ(group.live(), 0u);
}
