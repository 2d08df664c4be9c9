#pragma once
// Whether each SNMP target answers, as an operator reads it: the cause of a
// failed scrape in plain words, and one log entry when a target starts
// failing or answers again, not one per run.

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/snmp.h"
#include "metrics/snmp_run.h"
#include "platform/result.h"

namespace metrics {

// A line for the routine to log, after the "[METRICS] " tag.
struct LogNote {
  enum class Level { Info, Warning };
  Level level;
  std::string text;
  friend bool operator==(const LogNote&, const LogNote&) = default;
};

// Why a scrape of a target with the settings `mod` failed, in plain words:
// "time-out: ...", "unknown user name", "wrong digest: ...", "decryption
// error: ...", "unknown engine ID", "refused: ...", "name not resolved: ...";
// any other failure in the scraper's own words. No community or passphrase
// of `mod` appears in it, whatever the library's text held.
std::string snmpCause(const platform::Error& err, const Module& mod);

// The targets that failed at their last scrape. Safe from any thread.
class SnmpHealth {
 public:
  // Takes the outcome of one run (one scrape per target, in their order) and
  // gives what changed: "snmp <target>: <cause>" (a warning) for a target
  // that failed after answering or at its first scrape, "snmp <target>:
  // answering again" (info) for one that answered after failing. Targets
  // missing from the run are forgotten.
  std::vector<LogNote> update(const SnmpTargets& targets, const std::vector<TargetScrape>& run);

  // The indices of `targets`, those that answered at their last scrape (or
  // are new) first, those that failed after them, each group in list order.
  std::vector<size_t> order(const SnmpTargets& targets);

 private:
  struct State {
    bool failing = false;  // at its last scrape
    bool seen = false;     // in the run being taken
  };
  std::mutex mutex_;
  std::unordered_map<std::string, State> failing_;  // by target
};

}  // namespace metrics
