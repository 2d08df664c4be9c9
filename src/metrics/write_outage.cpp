#include "metrics/write_outage.h"

namespace metrics {

WriteOutage::WriteOutage(std::chrono::nanoseconds repeatEvery, const platform::Clock& clock)
    : repeatEvery_(repeatEvery), clock_(clock) {}

std::optional<std::int64_t> WriteOutage::failed(const std::string& text, bool everyEntry) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  const bool due = !down_ || text != lastText_ || everyEntry || now - lastEntry_ >= repeatEvery_;
  down_ = true;
  lastText_ = text;
  if (!due) {
    ++heldBack_;
    return std::nullopt;
  }
  const std::int64_t failedSinceEntry = heldBack_ + 1;
  heldBack_ = 0;
  lastEntry_ = now;
  return failedSinceEntry;
}

std::optional<WriteOutage::End> WriteOutage::sent() {
  std::lock_guard lock(mutex_);
  if (!down_) return std::nullopt;
  End end{heldBack_, std::move(lastText_)};
  down_ = false;
  lastText_.clear();
  heldBack_ = 0;
  return end;
}

}  // namespace metrics
