#pragma once
// Durations as text, the way config.yml and the log show them: "0s", "1.5ms",
// "12.5µs", "1m0s", "1h2m3.004s", and back.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

using Duration = std::chrono::nanoseconds;

std::string durationText(Duration d);

// Reads "90s", "1h30m", "-1.5h", "300ms", "2us"/"2µs", "0"; at least one
// number with its unit, numbers may carry a fraction.
Result<Duration> parseDuration(std::string_view text);

}  // namespace platform
