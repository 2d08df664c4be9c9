#pragma once
// The SNMP targets the "snmp" module scrapes and how each fared at its last
// scrape: what one metrics routine keeps from run to run.

#include <memory>

#include "metrics/snmp.h"
#include "metrics/snmp_health.h"
#include "platform/guarded.h"

namespace metrics {

// Filled from snmp.yml at each start of the work and read by every metrics
// run in between, so whoever starts the work holds one and hands it to both.
// Safe from any thread.
class SnmpTargetSet {
 public:
  SnmpTargetSet() = default;
  explicit SnmpTargetSet(SnmpTargets targets) { replace(std::move(targets)); }
  SnmpTargetSet(const SnmpTargetSet&) = delete;
  SnmpTargetSet& operator=(const SnmpTargetSet&) = delete;

  // The targets, in file order; none at first. Never null: a run keeps the
  // list it started with while a new start replaces it.
  std::shared_ptr<const SnmpTargets> targets() const { return targets_.get(); }
  void replace(SnmpTargets targets) {
    targets_.set(std::make_shared<const SnmpTargets>(std::move(targets)));
  }

  // Outlives the routine's restarts, so a target mended by a changed
  // snmp.yml says so.
  SnmpHealth& health() { return health_; }

 private:
  platform::Guarded<std::shared_ptr<const SnmpTargets>> targets_{
      std::make_shared<const SnmpTargets>()};
  SnmpHealth health_;
};

}  // namespace metrics
