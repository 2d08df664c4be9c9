#pragma once
// The one source of time for everything that waits or stamps a run: tickers,
// the monitor's periods, deadlines, and the `execTime` of each run.
//
// The agent uses systemClock(). Tests hand a ManualClock to what they drive:
// its time moves only when the test advances it, so a test proves that
// something happens "after 10 s" by advancing 10 s, and that nothing happens
// before by advancing less and letting the waiters settle, never by sleeping.
//
// Safe from any thread. A clock must outlive every wait and ticker using it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime now() const = 0;
  virtual WallTime wallNow() const = 0;
  // A manual clock never wakes a sleeper by itself: waits on it sleep until
  // advance() or a signal wakes them.
  virtual bool isManual() const { return false; }

 private:
  friend struct WaitAccess;
  // Called by the waits of sync_events.h with their lock held, around each
  // sleep of a wait whose deadline is on this clock; see ManualClock::settle.
  virtual std::uint64_t beforeSleep() const { return 0; }
  virtual void afterWake(std::uint64_t epoch) const { (void)epoch; }
};

const Clock& systemClock();

// Sleeps `d` on `clock`: on a manual clock, until the test has advanced it
// that far.
void sleepFor(std::chrono::nanoseconds d, const Clock& clock = systemClock());

class ManualClock final : public Clock {
 public:
  // Starts at the real time, so wall stamps look like today's.
  ManualClock();
  SteadyTime now() const override;
  WallTime wallNow() const override;
  bool isManual() const override { return true; }

  // Moves time forward and wakes every waiter to look at it.
  void advance(std::chrono::nanoseconds by);
  // Waits (real time, at most `limit`) until exactly `sleepers` waits on this
  // clock are asleep: everything due at the current time has then been
  // handled by those threads. False when the limit ran out.
  bool settle(std::size_t sleepers,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits asleep since the last advance().
  std::size_t sleeping() const;

 private:
  std::uint64_t beforeSleep() const override;
  void afterWake(std::uint64_t epoch) const override;

  std::atomic<std::chrono::nanoseconds::rep> offset_{0};
  SteadyTime steadyBase_;
  WallTime wallBase_;
  // Guarded by the lock of the waits (sync_hub.h).
  mutable std::uint64_t epoch_ = 0;
  mutable std::size_t asleep_ = 0;
};

}  // namespace platform
