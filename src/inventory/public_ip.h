#pragma once
// The host's public address, as public IP-echo services see it.

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace inventory {

// HTTPS services that answer a plain GET with the caller's address as the
// bare body text.
const std::vector<std::string>& publicIPServices();

struct PublicIPOptions {
  std::vector<std::string> urls = publicIPServices();
  int tries = 10;
  std::chrono::milliseconds pause{80};
  // Each try's limit: a service that accepts and never answers must not hold
  // the inventory run.
  std::chrono::milliseconds tryLimit{5000};
  std::string caFile;  // tests only
  // The pauses between tries are slept on it.
  const platform::Clock* clock = &platform::systemClock();
};

// Tries services picked at random until one answers 200 with a body that,
// trimmed of white space, reads as an IPv4 or IPv6 address (an HTML error
// page must never become the address). "" after the last try.
std::string GetPublicIP(const PublicIPOptions& options = {});

}  // namespace inventory
