/*
 * Runs the service body in the test's own process and sends that process real stop signals. The
 * signals are blocked first, so one that arrives stays pending until the wait takes it instead of
 * ending the process; it may therefore come before or after the wait begins. A failing start skips
 * both the wait and the stop callback.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/service/service_manager.h"
#include "platform/service/stop_signals.h"

using namespace platform;

namespace {

// Runs the service body and has `sig` sent to the process from another
// thread while it waits; returns the calls in order and the result.
std::pair<std::string, Status> runUntil(int sig) {
  // Must precede the sender thread, which inherits the mask; a thread with the signal unblocked
  // could receive it, and the process would end.
  EXPECT_TRUE(blockStopSignals().ok());
  std::string calls;
  std::thread sender;
  const Status result = runService(
      [&] {
        calls += "start;";
        sender = std::thread([sig] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::kill(::getpid(), sig);
        });
        return Status{};
      },
      [&] {
        calls += "stop;";
        return Status{Error("stop's own result")};
      });
  sender.join();
  return {calls, result};
}

}  // namespace

// What an init system sends, and Ctrl-C.
TEST(ServiceRun, StopsOnEitherStopSignal) {
  for (const int sig : {SIGTERM, SIGINT}) {
    auto [calls, result] = runUntil(sig);
    EXPECT_EQ(calls, "start;stop;") << strsignal(sig);
    ASSERT_FALSE(result.ok()) << strsignal(sig);
    EXPECT_EQ(result->message, "stop's own result") << strsignal(sig);
  }
}

TEST(ServiceRun, StartFailureEndsTheRunWithoutWaiting) {
  bool stopped = false;
  const Status result = runService([] { return Status{Error("no start")}; },
                                   [&] {
                                     stopped = true;
                                     return Status{};
                                   });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result->message, "no start");
  EXPECT_FALSE(stopped);
}

TEST(StopSignals, ASignalSentBeforeTheWaitIsTaken) {
  ASSERT_TRUE(blockStopSignals().ok());
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  const int first = waitForStopSignal();
  const int second = waitForStopSignal();
  // The signals may be taken in either order, so the sum and the inequality are checked instead:
  // on Linux 2 + 15 = 17.
  EXPECT_EQ(first + second, SIGINT + SIGTERM);
  EXPECT_NE(first, second);
}
