#include "platform/net/proxy_env.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/strings.h"

namespace platform {
namespace {

// The first of the names that is set to something.
std::string firstSet(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto value = env(name); value && !value->empty()) return *value;
  }
  return {};
}

// An address in network byte order, 4 or 16 bytes long; nullopt for a name.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int length = 0;
};

std::optional<Address> addressOf(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  const std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.length = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.length = 16;
    return a;
  }
  return std::nullopt;
}

bool inRange(const Address& host, const Address& net, int bits) {
  if (host.length != net.length || bits < 0 || bits > host.length * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((host.bytes[i / 8] & mask) != (net.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool entryMatches(std::string_view entry, std::string_view host) {
  const auto hostAddress = addressOf(host);
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = addressOf(entry.substr(0, slash));
    const std::string_view bitsText = entry.substr(slash + 1);
    if (!net || !hostAddress || bitsText.empty() || bitsText.size() > 3 ||
        bitsText.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    return inRange(*hostAddress, *net, std::stoi(std::string(bitsText)));
  }
  if (const auto address = addressOf(entry)) {
    return hostAddress && hostAddress->length == address->length &&
           std::memcmp(hostAddress->bytes.data(), address->bytes.data(),
                       static_cast<std::size_t>(address->length)) == 0;
  }
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (equalsIgnoreCase(entry, host)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         equalsIgnoreCase(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

bool bypassesProxy(std::string_view noProxy, std::string_view host) {
  if (trim(noProxy, kSpacesAndTabs) == "*") return true;
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    const std::string_view entry = trim(noProxy.substr(0, comma), kSpacesAndTabs);
    if (!entry.empty() && entryMatches(entry, host)) return true;
    if (comma == std::string_view::npos) break;
    noProxy.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> processEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ProxyChoice proxyFor(std::string_view scheme, const EnvLookup& env) {
  ProxyChoice out;
  if (equalsIgnoreCase(scheme, "http"))
    out.proxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  else if (equalsIgnoreCase(scheme, "https"))
    out.proxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  out.noProxy = firstSet(env, "NO_PROXY", "no_proxy");
  // Decided here rather than per host, so that the whole choice for the
  // common case is in one place that a test can see.
  if (trim(out.noProxy, kSpacesAndTabs) == "*") out.proxy.clear();
  return out;
}

}  // namespace platform
