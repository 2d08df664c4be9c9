#include "platform/clock.h"

#include <thread>

#include "platform/sync_events.h"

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

}  // namespace platform
