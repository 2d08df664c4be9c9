#pragma once
// In-process signals and the one way to wait for them.
//
//  - Event: raised by any thread; raising a raised event does nothing. It stays
//    raised until its owner re-arms it after handling it, so raises during the
//    handling fold into that one handling.
//  - OneShot: raised at most once and raised for good (exit, pause, "done").
//  - Ticker: ticks every period; at most one tick is pending, missed ticks are
//    dropped rather than queued. reset() starts a new period from now;
//    stop() ends the ticks.
//  - waitAny({a, b, c}): blocks until one of them is ready and says which.
//    A ready ticker's tick is consumed by the wait that reports it; events and
//    one-shots are left as they are.
//
// Time comes from a Clock (platform/clock.h): a ticker reads the one it was
// made with, a wait with a time-out the one it is given, the real clock by
// default. One wait uses one clock: its tickers and time-out share it.
//
// All signals share one process-wide mutex and condition variable. That keeps
// the waiting logic trivially correct (there is no lost wake-up between
// checking and sleeping) and costs nothing at the handful of threads the agent
// has. Every member is safe to call from any thread. A signal must outlive
// every wait that names it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>

#include "platform/clock.h"

namespace platform {

struct WaitAccess;

class Event {
 public:
  void raise();
  void rearm();
  bool isRaised() const;

 private:
  friend struct WaitAccess;
  bool raised_ = false;
};

class OneShot {
 public:
  void raise();
  bool isRaised() const;
  // Blocks until raised.
  void wait() const;
  // False when the time ran out first.
  bool waitFor(std::chrono::nanoseconds timeout, const Clock& clock = systemClock()) const;

 private:
  friend struct WaitAccess;
  bool raised_ = false;
};

class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds period, const Clock& clock = systemClock());
  void reset(std::chrono::nanoseconds period);
  // The same, but the first tick comes `firstIn` from now, the next ones a
  // period apart: a new phase for the same period.
  void reset(std::chrono::nanoseconds period, std::chrono::nanoseconds firstIn);
  void stop();
  // Undoes stop() and keeps the old phase. The ticks due up to `since` are
  // gone, as if taken when due; those due after it are one pending tick, as
  // for a reader that was slow.
  void resume(SteadyTime since);

 private:
  friend struct WaitAccess;
  // Called with the shared lock held: folds elapsed periods into one pending
  // tick.
  void advance(SteadyTime now);
  const Clock* clock_;
  std::chrono::nanoseconds period_;
  SteadyTime next_;
  bool pending_ = false;
  SteadyTime pendingAt_{};
  bool stopped_ = false;
};

// A reference to any of the three, for waitAny's list.
class Waitable {
 public:
  Waitable(Event& e) : event_(&e) {}      // NOLINT(google-explicit-constructor)
  Waitable(OneShot& o) : oneShot_(&o) {}  // NOLINT(google-explicit-constructor)
  Waitable(Ticker& t) : ticker_(&t) {}    // NOLINT(google-explicit-constructor)

 private:
  friend struct WaitAccess;
  Event* event_ = nullptr;
  OneShot* oneShot_ = nullptr;
  Ticker* ticker_ = nullptr;
};

struct WaitResult {
  size_t index;       // position in the list of the signal that was ready
  SteadyTime tick{};  // for a ticker, the time its tick was due
};

// From now on, Event::raise() on the calling thread does nothing while
// `*dropped` is true: a routine left behind by a pause runs on, but what it
// reports late must not reach the monitor. Null turns this off.
void dropLateRaises(const std::atomic<bool>* dropped);

WaitResult waitAny(std::initializer_list<Waitable> signals);
// Gives up after `timeout` with no result.
std::optional<WaitResult> waitAnyFor(std::initializer_list<Waitable> signals,
                                     std::chrono::nanoseconds timeout,
                                     const Clock& clock = systemClock());

}  // namespace platform
