#pragma once
// Host name lookup that a deadline can walk away from.
//
// getaddrinfo cannot be cancelled and may hang for as long as the host's
// resolver configuration lets it (several servers, each with its own
// time-out and retries), while every exchange of the agent has a time limit
// that must hold. So each lookup runs on a detached thread of its own, and
// the party that started it may abandon it at any time: the thread then
// finishes its getaddrinfo in the background and drops the answer. This is
// the one place where the network code starts such threads.

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The addresses found, in the resolver's order; `failure` is the resolver's
// text when there are none.
using ResolveDone =
    std::function<void(std::vector<boost::asio::ip::tcp::endpoint> found, std::string failure)>;

// Whether `host` is an IPv4 or IPv6 address (without brackets) rather than
// a name: an address needs no lookup, and TLS checks it as an address.
bool isIpLiteral(const std::string& host);

class PendingResolve {
 public:
  // Starts looking up `host` (a name or an address literal) for TCP to
  // `port`. `done` runs once on the lookup's thread, unless abandoned first.
  PendingResolve(std::string host, std::string port, ResolveDone done);
  // Abandons the lookup: once the destructor has returned, `done` is not
  // running and never will.
  ~PendingResolve();
  PendingResolve(const PendingResolve&) = delete;
  PendingResolve& operator=(const PendingResolve&) = delete;

  struct Share;

 private:
  std::shared_ptr<Share> share_;
};

}  // namespace platform
