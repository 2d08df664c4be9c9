#include "platform/clock.h"

#include <thread>

#include "platform/sync_events.h"
#include "platform/sync_hub.h"

namespace platform {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

void sleepFor(std::chrono::nanoseconds d, const Clock& clock) {
  if (!clock.isManual()) {
    std::this_thread::sleep_for(d);
    return;
  }
  // Nothing raises it: the wait ends when the clock has been advanced by d.
  OneShot never;
  (void)never.waitFor(d, clock);
}

ManualClock::ManualClock()
    : steadyBase_(std::chrono::steady_clock::now()), wallBase_(std::chrono::system_clock::now()) {}

SteadyTime ManualClock::now() const {
  return steadyBase_ + std::chrono::nanoseconds(offset_.load());
}

WallTime ManualClock::wallNow() const {
  return wallBase_ +
         std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(offset_.load()));
}

bool ManualClock::settle(std::size_t sleepers, std::chrono::milliseconds limit) const {
  // Real time on purpose: this is the test's own bound on a thread that
  // never goes back to sleep, not a period of the code under test. A wait
  // woken by advance() counts as awake until it sleeps again, so "all
  // asleep" means each has handled what was due at the current time.
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (sleeping() == sleepers) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The manual clock's bookkeeping shares the hub lock with the waits it
// counts, so a wait cannot be between "checked the time" and "asleep" while
// the clock moves.
void ManualClock::advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lock(hubMutex());
    offset_ += by.count();
    ++epoch_;
    asleep_ = 0;
  }
  hubCv().notify_all();
}

std::size_t ManualClock::sleeping() const {
  std::lock_guard lock(hubMutex());
  return asleep_;
}

std::uint64_t ManualClock::beforeSleep() const {
  ++asleep_;
  return epoch_;
}

void ManualClock::afterWake(std::uint64_t epoch) const {
  if (epoch == epoch_) --asleep_;
}

}  // namespace platform
