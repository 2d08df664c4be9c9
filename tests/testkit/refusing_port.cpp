#include "testkit/refusing_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testkit {

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("refusing port: " + why);
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

RefusedProxies::RefusedProxies() {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  const std::string dead = "http://127.0.0.1:" + std::to_string(port_.port());
  ::setenv("HTTPS_PROXY", dead.c_str(), 1);
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
}

RefusedProxies::~RefusedProxies() {
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("HTTP_PROXY");
}

}  // namespace testkit
