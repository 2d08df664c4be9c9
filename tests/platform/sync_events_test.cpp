#include "platform/sync_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace platform;
using namespace std::chrono_literals;

TEST(Signals, EventStaysRaisedUntilRearmedAndRaiseIsIdempotent) {
  Event e;
  EXPECT_FALSE(e.isRaised());
  e.raise();
  e.raise();
  EXPECT_TRUE(e.isRaised());
  // A wait reports it but does not clear it: only the owner re-arms.
  EXPECT_EQ(waitAny({e}).index, 0u);
  EXPECT_TRUE(e.isRaised());
  e.rearm();
  EXPECT_FALSE(e.isRaised());
  EXPECT_FALSE(waitAnyFor({e}, 5ms).has_value());
}

TEST(Signals, OneShotWakesEveryWaiterAndStaysRaised) {
  OneShot exit;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      exit.wait();
      ++woken;
    });
  }
  std::thread other([&] {
    Event never;
    EXPECT_EQ(waitAny({never, exit}).index, 1u);
    ++woken;
  });
  exit.raise();
  for (auto& t : waiters) t.join();
  other.join();
  EXPECT_EQ(woken, 5);
  EXPECT_TRUE(exit.waitFor(0ms));
}

TEST(Signals, WaitAnyReportsWhichSignalWasRaisedFromAnotherThread) {
  Event a, b;
  OneShot c;
  std::thread raiser([&] {
    std::this_thread::sleep_for(10ms);
    b.raise();
  });
  EXPECT_EQ(waitAny({a, b, c}).index, 1u);
  raiser.join();
}

TEST(Signals, TickerKeepsAtMostOnePendingTick) {
  ManualClock clock;
  const auto start = clock.now();
  Ticker t(5ms, clock);
  clock.advance(42ms);  // eight periods pass unobserved
  OneShot never;
  auto first = waitAnyFor({never, t}, 0ms, clock);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->index, 1u);
  EXPECT_EQ(first->tick, start + 5ms);  // the first one missed
  // The missed ticks were folded into that one; the next comes on the next
  // period boundary.
  EXPECT_FALSE(waitAnyFor({never, t}, 0ms, clock).has_value());
  clock.advance(3ms);
  auto second = waitAnyFor({never, t}, 0ms, clock);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->tick, start + 45ms);
}

TEST(Signals, TickerResetAndStop) {
  Ticker t(1h);
  EXPECT_FALSE(waitAnyFor({t}, 10ms).has_value());
  std::thread resetter([&] {
    std::this_thread::sleep_for(5ms);
    t.reset(1ms);  // wakes a waiter sleeping on the hour-long deadline
  });
  EXPECT_TRUE(waitAnyFor({t}, 5s).has_value());
  resetter.join();
  t.stop();
  EXPECT_FALSE(waitAnyFor({t}, 20ms).has_value());
}

TEST(Signals, StopSignalInterruptsALongTickerWait) {
  Ticker t(1h);
  OneShot exit;
  std::thread stopper([&] { exit.raise(); });
  EXPECT_EQ(waitAny({t, exit}).index, 1u);
  stopper.join();
}

// The monitor re-arms before it looks at what changed, so a raise that comes
// after its look is never folded away: it leaves the event raised for the
// next wait. The last raise, after the storm, must therefore be handled; a
// wake-up lost under contention leaves the monitor asleep and fails the wait.
TEST(Signals, ManyRaisersAndWaitersUnderContention) {
  Event e;
  OneShot done;
  OneShot lastHandled;
  std::atomic<bool> last{false};
  std::atomic<int> handled{0};
  std::thread monitor([&] {
    for (;;) {
      auto r = waitAny({e, done});
      if (r.index == 1) return;
      e.rearm();
      ++handled;
      if (last.load()) lastHandled.raise();
    }
  });
  std::vector<std::thread> raisers;
  for (int i = 0; i < 4; ++i) {
    raisers.emplace_back([&] {
      for (int j = 0; j < 200; ++j) e.raise();
    });
  }
  for (auto& r : raisers) r.join();
  last = true;
  e.raise();
  EXPECT_TRUE(lastHandled.waitFor(5s)) << "the raise after the storm was never handled";
  done.raise();
  monitor.join();
  // Raises fold into the handling in progress, never more handlings than raises.
  EXPECT_LE(handled.load(), 801);
}

// On a manual clock a ticker fires when the test moves time past its
// period, never before, however long the test takes in real time.
TEST(ManualClockTest, TickersAndTimeOutsFollowTheClockNotRealTime) {
  ManualClock clock;
  Ticker ticker(10s, clock);
  OneShot never;
  std::atomic<int> ticks{0};
  std::atomic<bool> timedOut{false};
  std::thread tickerWaiter([&] {
    for (int i = 0; i < 2; ++i) {
      waitAny({ticker});
      ++ticks;
    }
  });
  std::thread timeoutWaiter([&] { timedOut = !waitAnyFor({never}, 30s, clock).has_value(); });
  ASSERT_TRUE(clock.settle(2));
  clock.advance(9s);
  ASSERT_TRUE(clock.settle(2));  // both asleep again: nothing was due
  EXPECT_EQ(ticks.load(), 0);
  clock.advance(1s);
  ASSERT_TRUE(clock.settle(2));
  EXPECT_EQ(ticks.load(), 1);
  EXPECT_FALSE(timedOut.load());
  clock.advance(20s);  // one more tick; the time-out comes due
  tickerWaiter.join();
  timeoutWaiter.join();
  EXPECT_EQ(ticks.load(), 2);
  EXPECT_TRUE(timedOut.load());
  EXPECT_EQ(clock.sleeping(), 0u);
}

TEST(ManualClockTest, WallTimeMovesWithTheClock) {
  ManualClock clock;
  const auto before = clock.wallNow();
  const auto steady = clock.now();
  clock.advance(90min);
  EXPECT_EQ(clock.wallNow() - before, 90min);
  EXPECT_EQ(clock.now() - steady, 90min);
}

// A thread that stops raising events once it is marked: what a routine left
// behind reports late never reaches the monitor.
TEST(Signals, LateRaisesOfAMarkedThreadAreDropped) {
  Event e;
  std::atomic<bool> dropped{false};
  std::thread t([&] {
    dropLateRaises(&dropped);
    e.raise();
    e.rearm();
    dropped = true;
    e.raise();
  });
  t.join();
  EXPECT_FALSE(e.isRaised());
  e.raise();  // other threads are not affected
  EXPECT_TRUE(e.isRaised());
}
