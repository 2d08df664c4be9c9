#pragma once
// Host names to addresses, without the C library's name service: the
// executable is static and cannot load the host's name-service modules, and
// getaddrinfo could not be interrupted when a caller's deadline passes. A
// look-up reads the hosts file itself, then asks the DNS servers of
// resolv.conf (their search list, ndots, timeout and attempts) for A and
// AAAA records through c-ares, whose sockets it polls, so it ends at any
// moment it is told to and leaves nothing running behind.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/result.h"

namespace platform {

// Where a look-up reads the host's configuration. The agent uses the
// defaults; tests give files of their own and the port of their DNS server.
struct ResolverSetup {
  std::string hostsFile = "/etc/hosts";
  std::string resolvConf = "/etc/resolv.conf";
  std::uint16_t dnsPort = 53;  // of every server resolv.conf names
};

// Whether `host` is an IPv4 or IPv6 address (without brackets) rather than
// a name: an address needs no lookup, and TLS checks it as an address.
bool isIpLiteral(const std::string& host);

// Looks up `host` (a name or an address literal) for TCP to `port` (a
// number) on the calling thread, giving up when `deadline` passes. An
// address literal is taken as it is; a name is looked up in the hosts file,
// then in the DNS. The error says why nothing was found.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolveHost(const std::string& host,
                                                                const std::string& port,
                                                                std::optional<SteadyTime> deadline,
                                                                const ResolverSetup& setup = {});

// The addresses found, in the resolver's order; `failure` is the resolver's
// text when there are none.
using ResolveDone =
    std::function<void(std::vector<boost::asio::ip::tcp::endpoint> found, std::string failure)>;

// A look-up on a thread of its own, for a caller that cannot wait for it
// (an event loop): the thread ends when the look-up does, or as soon as the
// look-up is abandoned.
class PendingResolve {
 public:
  // Starts looking up `host` for TCP to `port`. `done` runs once on the
  // lookup's thread, unless abandoned first.
  PendingResolve(std::string host, std::string port, ResolveDone done, ResolverSetup setup = {});
  // Abandons the lookup: once the destructor has returned, `done` is not
  // running and never will, and the thread has ended or is ending.
  ~PendingResolve();
  PendingResolve(const PendingResolve&) = delete;
  PendingResolve& operator=(const PendingResolve&) = delete;

  struct Share;

 private:
  std::shared_ptr<Share> share_;
};

}  // namespace platform
