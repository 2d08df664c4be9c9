#include "inventory/public_ip_cache.h"

namespace inventory {

PublicIPCache::PublicIPCache(std::chrono::nanoseconds reuseFor,
                             std::chrono::nanoseconds quietAfterFailure,
                             const platform::Clock& clock)
    : reuseFor_(reuseFor), quietAfterFailure_(quietAfterFailure), clock_(clock) {}

std::string PublicIPCache::address(const PublicIPOptions& options) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  if (foundAt_ && now - *foundAt_ < reuseFor_) return last_;
  if (failedAt_ && now - *failedAt_ < quietAfterFailure_) return last_;
  // While no service answered the last round, one try a round is enough to
  // notice one coming back: a fleet whose echo services are all refusing
  // then asks a few times an hour, not its whole round of tries.
  PublicIPOptions round = options;
  if (failedAt_) round.tries = 1;
  std::string found = GetPublicIP(round);
  // Periods count from the end of the round: a round of slow tries can take
  // most of a minute.
  const auto done = clock_.now();
  if (found.empty()) {
    failedAt_ = done;
  } else {
    last_ = std::move(found);
    foundAt_ = done;
    failedAt_.reset();
  }
  return last_;
}

}  // namespace inventory
