#include "build_settings.h"
#include "config/config.h"

namespace config {

platform::Status Config::completeRecord() {
  platform::Status status;
  if (UUID.isNil()) {
    // Left nil on failure: a made-up identity could collide with another agent's.
    auto fresh = platform::Uuid::random();
    if (fresh) {
      UUID = *fresh;
    } else {
      status = fresh.error();
    }
  }
  if (Interval.Inventory < kMinInventoryInterval) Interval.Inventory = kDefaultInventoryInterval;
  if (Interval.Metrics < kMinMetricsInterval) Interval.Metrics = kDefaultMetricsInterval;
  if (Interval.Update < kMinUpdateInterval) Interval.Update = kDefaultUpdateInterval;
  if (URL.API.empty()) URL.API = build_settings::kDefaultApiUrl;
  if (URL.Metrics.empty()) URL.Metrics = build_settings::kDefaultMetricsUrl;
  return status;
}

void Config::check() { (void)completeRecord(); }

}  // namespace config
