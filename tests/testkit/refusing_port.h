#pragma once
// A port on 127.0.0.1 where a connection is refused, for tests of connection
// failures. The socket stays bound (and never listens) while the object
// lives, so no other process can take the port in the meantime; a port
// merely closed a moment ago could be anyone's by the time it is dialed.

#include <cstdint>
#include <string>

namespace testkit {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// While it lives, HTTP_PROXY and HTTPS_PROXY name a RefusingPort and
// no_proxy names loopback: a test's calls to its loopback servers go
// straight there, and anything that would leave the machine is refused on
// it instead. Its end unsets the two proxies.
class RefusedProxies {
 public:
  RefusedProxies();
  ~RefusedProxies();
  RefusedProxies(const RefusedProxies&) = delete;
  RefusedProxies& operator=(const RefusedProxies&) = delete;

 private:
  RefusingPort port_;
};

}  // namespace testkit
