#pragma once
// Sockets are opened here rather than by Asio, which would open them
// inheritable: the agent starts programs, and one started from another
// thread between a socket's creation and a later fcntl would keep a copy of
// the connection alive.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>

namespace platform {

// Opens a close-on-exec stream socket of `protocol` into `socket` (any Asio
// stream socket type with a matching protocol object).
template <typename Socket, typename Protocol>
boost::system::error_code openCloexecSocket(Socket& socket, const Protocol& protocol) {
  boost::system::error_code ec;
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return ec;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace platform
