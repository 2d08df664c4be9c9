/*
 * Tallies failed writes under one mutex: failed() hands out the count or adds to it, sent()
 * returns what remains and resets.
 */
#include "metrics/write_outage.h"

namespace metrics {

WriteOutage::WriteOutage(std::chrono::nanoseconds repeatEvery) : repeatEvery_(repeatEvery) {}

std::optional<std::int64_t> WriteOutage::failed(const std::string& text,
                                                platform::SteadyTime runStart, bool everyEntry) {
  std::lock_guard lock(mutex_);
  // With a one-minute repeat, the same text 59 s after the last entry is due; at 58 s it is only
  // counted.
  const bool due = !down_ || text != lastText_ || everyEntry ||
                   runStart - lastEntry_ + kRunStartSlack >= repeatEvery_;
  down_ = true;
  lastText_ = text;
  if (!due) {
    ++heldBack_;
    return std::nullopt;
  }
  const std::int64_t failedSinceEntry = heldBack_ + 1;
  heldBack_ = 0;
  lastEntry_ = runStart;
  return failedSinceEntry;
}

std::optional<WriteOutage::End> WriteOutage::sent() {
  std::lock_guard lock(mutex_);
  if (!down_) return std::nullopt;
  End end{heldBack_, std::move(lastText_)};
  down_ = false;
  // A moved-from string has unspecified content.
  lastText_.clear();
  heldBack_ = 0;
  return end;
}

}  // namespace metrics
