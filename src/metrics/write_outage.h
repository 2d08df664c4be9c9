#pragma once
// What the log says while the metrics database fails the agent's writes.
// A failed write costs nothing but its points: the agent goes on with its
// other work and writes again at its next run. With a run every few seconds
// and a database down for hours, an entry per run would bury the rest of
// the log, so an outage is told by
//  - its first failure, at once;
//  - every change of the error's text, at once;
//  - while the same error repeats, at most one entry per `repeatEvery`,
//    saying how many writes failed since the last entry;
//  - one entry when a write goes through again.
// The caller writes the entries; this keeps the tally between runs. Times
// are the starts of the runs on the agent's clock.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace metrics {

// Runs come at a fixed period, each started late by a few varying
// milliseconds: a run due a whole `repeatEvery` after the last entry may
// start a hair short of it, and a strict comparison would then hold its
// entry back a whole period more, most of the time. A run that starts this
// close to the mark counts as past it.
inline constexpr std::chrono::seconds kRunStartSlack{1};

class WriteOutage {
 public:
  explicit WriteOutage(std::chrono::nanoseconds repeatEvery = std::chrono::minutes(1));

  // A failed write of the run started at `runStart`, whose error reads
  // `text`. The number of writes failed since the last entry, this one
  // included, when an entry is due now; nothing when this failure is only
  // counted. `everyEntry` (the debug switch) makes every failure due.
  std::optional<std::int64_t> failed(const std::string& text, platform::SteadyTime runStart,
                                     bool everyEntry);

  // What ends an outage: the failures counted since its last entry (0 when
  // there were none) and the error text they had.
  struct End {
    std::int64_t heldBack = 0;
    std::string lastText;
  };
  // A write the server answered. The end of the outage when one was under
  // way; nothing otherwise.
  std::optional<End> sent();

 private:
  const std::chrono::nanoseconds repeatEvery_;
  std::mutex mutex_;
  bool down_ = false;
  std::string lastText_;
  platform::SteadyTime lastEntry_{};
  std::int64_t heldBack_ = 0;
};

}  // namespace metrics
