/*
 * Runs an HTTP CONNECT proxy on loopback: an accepting thread gives each client its own thread,
 * which reads the request, dials the port it names and copies bytes both ways until either side
 * ends. The mutex guards the recorded targets and the socket list, which these threads share.
 * Tunnels only shut their sockets down; the destructor closes them once every thread is joined.
 */
#include "testkit/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testkit {
namespace {

bool relayAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int dialTarget(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

ConnectProxy::ConnectProxy(std::string afterAnswer) : afterAnswer_(std::move(afterAnswer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back for url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const std::string why = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("connect proxy: " + why);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  // The shutdown wakes a blocked accept, and joining the acceptor first means threads_ can no
  // longer grow while it is walked below.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes tunnels blocked in recv. The lock is released before the joins, since a tunnel may
    // still need it to finish.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (const int fd : open_) ::close(fd);
  ::close(listener_);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::acceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    threads_.emplace_back([this, client] { tunnel(client); });
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "CONNECT 127.0.0.1:PORT HTTP/1.1"
  const auto first = head.find(' ');
  const auto second = head.find(' ', first + 1);
  const std::string target = head.substr(first + 1, second - first - 1);
  {
    std::lock_guard lock(mutex_);
    targets_.push_back(target);
  }
  const int server =
      dialTarget(static_cast<uint16_t>(std::stoi(target.substr(target.rfind(':') + 1))));
  if (server < 0) {
    const std::string refused = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)relayAll(client, refused.data(), refused.size());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    open_.push_back(server);
  }
  // Sent in one buffer, so the extra bytes can reach the client in the same read as the answer's
  // head.
  const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n" + afterAnswer_;
  if (relayAll(client, answer.data(), answer.size())) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (bool open = true; open && !stopping_;) {
      // The 100 ms limit lets an idle tunnel notice stopping_.
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // Index 1 - i is the opposite end. End of stream from one side stops both directions.
        open = n > 0 && relayAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace testkit
