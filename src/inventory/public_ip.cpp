#include "inventory/public_ip.h"

#include <arpa/inet.h>

#include <random>

#include "platform/clock.h"
#include "platform/net/http_client.h"
#include "platform/strings.h"

namespace inventory {
namespace {

bool isAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

const std::vector<std::string>& publicIPServices() {
  static const std::vector<std::string> urls = {
      "https://api.ipify.org/?format=text",
      "https://icanhazip.com/",
      "https://ifconfig.me/ip",
      "https://checkip.amazonaws.com/",
  };
  return urls;
}

std::string GetPublicIP(const PublicIPOptions& options) {
  if (options.urls.empty()) return {};
  static thread_local std::mt19937 pick(static_cast<std::mt19937::result_type>(
      platform::systemClock().now().time_since_epoch().count()));
  std::uniform_int_distribution<std::size_t> any(0, options.urls.size() - 1);
  for (int i = 0; i < options.tries; ++i) {
    if (i > 0) platform::sleepFor(options.pause, *options.clock);
    platform::HttpRequest req;
    req.url = options.urls[any(pick)];
    req.timeLimit = options.tryLimit;
    req.maxBodyBytes = 1024;  // an address is a few dozen bytes
    req.caFile = options.caFile;
    auto res = platform::httpRequest(req);
    if (!res.ok() || res->status != 200 || !res->bodyError.ok()) continue;
    std::string body(platform::trim(res->body));
    if (!body.empty() && isAddress(body)) return body;
  }
  return {};
}

}  // namespace inventory
