#include "platform/sync_events.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/sync_hub.h"

namespace platform {

// Never destroyed: threads may still wait on them while the process exits,
// and destroying a condition variable with waiters blocks the exit.
std::mutex& hubMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::condition_variable& hubCv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

namespace {

void setAndNotify(bool& flag) {
  {
    std::lock_guard lock(hubMutex());
    if (flag) return;
    flag = true;
  }
  hubCv().notify_all();
}

bool readFlag(const bool& flag) {
  std::lock_guard lock(hubMutex());
  return flag;
}

}  // namespace

struct WaitAccess {
  // With the hub lock held: is this signal ready now? Consumes a tick.
  static bool takeReady(const Waitable& w, SteadyTime now, WaitResult& out) {
    if (w.event_) return w.event_->raised_;
    if (w.oneShot_) return w.oneShot_->raised_;
    Ticker& t = *w.ticker_;
    t.advance(now);
    if (!t.pending_) return false;
    t.pending_ = false;
    out.tick = t.pendingAt_;
    return true;
  }

  static std::optional<SteadyTime> nextDeadline(const Waitable& w) {
    if (!w.ticker_ || w.ticker_->stopped_) return std::nullopt;
    return w.ticker_->next_;
  }

  static const Clock* clockOf(const Waitable& w) { return w.ticker_ ? w.ticker_->clock_ : nullptr; }

  // With the hub lock held in `lock`: sleeps until woken or, on the real
  // clock, until `wake`.
  static void sleep(std::unique_lock<std::mutex>& lock, const Clock& clock,
                    std::optional<SteadyTime> wake) {
    if (!clock.isManual()) {
      if (wake) {
        hubCv().wait_until(lock, *wake);
      } else {
        hubCv().wait(lock);
      }
      return;
    }
    // A manual clock's deadlines pass only in advance(), which wakes us.
    const auto epoch = clock.beforeSleep();
    hubCv().wait(lock);
    clock.afterWake(epoch);
  }
};

namespace {
thread_local const std::atomic<bool>* lateRaisesDropped = nullptr;
}  // namespace

void dropLateRaises(const std::atomic<bool>* dropped) { lateRaisesDropped = dropped; }

void Event::raise() {
  if (lateRaisesDropped != nullptr && lateRaisesDropped->load()) return;
  setAndNotify(raised_);
}

void Event::rearm() {
  std::lock_guard lock(hubMutex());
  raised_ = false;
}

bool Event::isRaised() const { return readFlag(raised_); }

void OneShot::raise() { setAndNotify(raised_); }

bool OneShot::isRaised() const { return readFlag(raised_); }

void OneShot::wait() const {
  std::unique_lock lock(hubMutex());
  hubCv().wait(lock, [this] { return raised_; });
}

bool OneShot::waitFor(std::chrono::nanoseconds timeout, const Clock& clock) const {
  OneShot& self = const_cast<OneShot&>(*this);
  return waitAnyFor({self}, timeout, clock).has_value();
}

namespace {
// A zero or negative period would spin; the agent's periods are always
// positive, so this only guards against a caller's mistake.
std::chrono::nanoseconds positive(std::chrono::nanoseconds p) {
  return p.count() > 0 ? p : std::chrono::nanoseconds(1);
}
}  // namespace

Ticker::Ticker(std::chrono::nanoseconds period, const Clock& clock)
    : clock_(&clock), period_(positive(period)), next_(clock.now() + period_) {}

void Ticker::reset(std::chrono::nanoseconds period) { reset(period, period); }

void Ticker::reset(std::chrono::nanoseconds period, std::chrono::nanoseconds firstIn) {
  {
    std::lock_guard lock(hubMutex());
    period_ = positive(period);
    next_ = clock_->now() + std::max(firstIn, std::chrono::nanoseconds(0));
    pending_ = false;
    stopped_ = false;
  }
  // A waiter may be sleeping until the old deadline.
  hubCv().notify_all();
}

void Ticker::stop() {
  std::lock_guard lock(hubMutex());
  stopped_ = true;
  pending_ = false;
}

void Ticker::resume(SteadyTime since) {
  {
    std::lock_guard lock(hubMutex());
    stopped_ = false;
    pending_ = false;
    if (next_ <= since) next_ += period_ * ((since - next_) / period_ + 1);
  }
  hubCv().notify_all();
}

void Ticker::advance(SteadyTime now) {
  if (stopped_ || now < next_) return;
  pending_ = true;
  pendingAt_ = next_;
  // Drop the ticks a slow reader missed: the next one is the first period
  // boundary after now.
  const auto behind = (now - next_) / period_;
  next_ += period_ * (behind + 1);
}

static std::optional<WaitResult> waitUntilReady(std::initializer_list<Waitable> signals,
                                                std::optional<std::chrono::nanoseconds> timeout,
                                                const Clock* clock) {
  for (const Waitable& w : signals) {
    if (const Clock* c = WaitAccess::clockOf(w)) clock = c;
  }
  if (clock == nullptr) clock = &systemClock();
  std::unique_lock lock(hubMutex());
  std::optional<SteadyTime> giveUp;
  if (timeout) giveUp = clock->now() + *timeout;
  for (;;) {
    const SteadyTime now = clock->now();
    WaitResult result{};
    size_t i = 0;
    for (const Waitable& w : signals) {
      if (WaitAccess::takeReady(w, now, result)) {
        result.index = i;
        return result;
      }
      ++i;
    }
    std::optional<SteadyTime> wake = giveUp;
    for (const Waitable& w : signals) {
      if (auto d = WaitAccess::nextDeadline(w); d && (!wake || *d < *wake)) wake = d;
    }
    if (giveUp && now >= *giveUp) return std::nullopt;
    WaitAccess::sleep(lock, *clock, wake);
  }
}

WaitResult waitAny(std::initializer_list<Waitable> signals) {
  return *waitUntilReady(signals, std::nullopt, nullptr);
}

std::optional<WaitResult> waitAnyFor(std::initializer_list<Waitable> signals,
                                     std::chrono::nanoseconds timeout, const Clock& clock) {
  return waitUntilReady(signals, timeout, &clock);
}

}  // namespace platform
