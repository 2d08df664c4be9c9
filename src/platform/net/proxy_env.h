#pragma once
// Which proxy the environment asks for, for one request.
//
// The agent runs as a service whose environment an administrator sets by
// hand, in whichever letter case the other tools of the host taught them, so
// both spellings count:
//  - http URLs: HTTP_PROXY, else http_proxy;
//  - https URLs: HTTPS_PROXY, else https_proxy (never the http one);
//  - hosts that go direct: NO_PROXY, else no_proxy;
//  - ALL_PROXY / all_proxy are ignored: a catch-all meant for other tools
//    (often a SOCKS proxy for a desktop session) must not take the agent's
//    traffic to its server with it.
// The upper-case name wins when both are set. A variable set to the empty
// string counts as not set. The no-proxy list is read as the usual HTTP
// tools read it: comma-separated host names, domain suffixes (".example.com"
// or "example.com" match the domain and its subdomains), IP addresses and
// CIDR ranges; "*" alone means no proxy for any host.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment. getenv is not safe against a concurrent setenv;
// the agent never changes its environment after start.
std::optional<std::string> processEnv(const char* name);

struct ProxyChoice {
  // The proxy URL for the request, "" for a direct connection.
  std::string proxy;
  // The hosts that go direct even with a proxy, as the variable has it.
  std::string noProxy;
};

// The proxy for a request to a URL of `scheme` ("http" or "https", any
// letter case); other schemes never use one.
ProxyChoice proxyFor(std::string_view scheme, const EnvLookup& env = processEnv);

// Whether `host` (a name, or an address without brackets) is on the
// no-proxy list, so goes direct.
bool bypassesProxy(std::string_view noProxy, std::string_view host);

}  // namespace platform
