#pragma once
// The last public address found, kept so that a fleet does not ask the
// outside IP-echo services at every inventory run: they rate-limit whoever
// asks too often, and thousands of agents asking every ten minutes (ten
// times a run when none answers) would have the whole fleet refused.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "inventory/public_ip.h"

namespace inventory {

class PublicIPCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // reuseFor: how long an address found is taken without a look-up.
  // quietAfterFailure: how long after a round in which every try failed no
  // look-up is made. The clock is the tests' seam.
  explicit PublicIPCache(std::chrono::nanoseconds reuseFor = std::chrono::hours(1),
                         std::chrono::nanoseconds quietAfterFailure = std::chrono::minutes(10),
                         Clock clock = std::chrono::steady_clock::now);

  // The address for this run: the one found less than reuseFor ago; else,
  // unless a round failed less than quietAfterFailure ago, a new look-up with
  // these options (a single try while the last round failed). When there is no fresh address, the last one found ("" if
  // none ever was). Safe from any thread; one look-up at a time, and a caller
  // that waited for another's look-up takes its result.
  std::string address(const PublicIPOptions& options);

 private:
  const std::chrono::nanoseconds reuseFor_;
  const std::chrono::nanoseconds quietAfterFailure_;
  const Clock clock_;
  std::mutex mutex_;
  std::string last_;
  std::optional<std::chrono::steady_clock::time_point> foundAt_;
  std::optional<std::chrono::steady_clock::time_point> failedAt_;
};

}  // namespace inventory
