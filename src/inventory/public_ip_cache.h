#pragma once
// The last public address found, kept so that a fleet does not ask the
// outside IP-echo services at every inventory run: they rate-limit whoever
// asks too often, and thousands of agents asking every ten minutes (ten
// times a run when none answers) would have the whole fleet refused.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "inventory/public_ip.h"
#include "platform/clock.h"

namespace inventory {

class PublicIPCache {
 public:
  // reuseFor: how long an address found is taken without a look-up.
  // quietAfterFailure: how long after a round in which every try failed no
  // look-up is made. Tests pass a manual clock.
  explicit PublicIPCache(std::chrono::nanoseconds reuseFor = std::chrono::hours(1),
                         std::chrono::nanoseconds quietAfterFailure = std::chrono::minutes(10),
                         const platform::Clock& clock = platform::systemClock());

  // The address for this run: the one found less than reuseFor ago; else,
  // unless a round failed less than quietAfterFailure ago, a new look-up with
  // these options (a single try while the last round failed). When there is no fresh address, the
  // last one found ("" if none ever was). Safe from any thread; one look-up at a time, and a caller
  // that waited for another's look-up takes its result.
  std::string address(const PublicIPOptions& options);

 private:
  const std::chrono::nanoseconds reuseFor_;
  const std::chrono::nanoseconds quietAfterFailure_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  std::string last_;
  std::optional<platform::SteadyTime> foundAt_;
  std::optional<platform::SteadyTime> failedAt_;
};

}  // namespace inventory
