#include "platform/net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/thread_group.h"

namespace platform {

using tcp = boost::asio::ip::tcp;

// What the caller and the lookup's thread both hold. `done` is cleared on
// abandon, under the lock the thread takes to call it.
struct PendingResolve::Share {
  std::mutex mutex;
  ResolveDone done;
};

namespace {

void lookUp(const std::shared_ptr<PendingResolve::Share>& share, const std::string& host,
            const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, [](addrinfo* ai) {
    if (ai) ::freeaddrinfo(ai);
  });
  std::vector<tcp::endpoint> found;
  for (addrinfo* ai = list; rc == 0 && ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    found.push_back(ep);
  }
  std::string failure;
  if (rc != 0) failure = ::gai_strerror(rc);
  if (rc == 0 && found.empty()) failure = "no address";
  std::lock_guard<std::mutex> lock(share->mutex);
  if (share->done) share->done(std::move(found), std::move(failure));
}

}  // namespace

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

PendingResolve::PendingResolve(std::string host, std::string port, ResolveDone done)
    : share_(std::make_shared<Share>()) {
  share_->done = std::move(done);
  try {
    // getaddrinfo cannot be interrupted: the caller's deadline gives up on
    // it, and nobody ever waits for the thread.
    agentThreads().spawn(
        "resolver",
        [share = share_, host = std::move(host), port = std::move(port)] {
          try {
            lookUp(share, host, port);
          } catch (...) {
            // Out of memory at worst; the caller's deadline reports the failure.
          }
        },
        ThreadKind::Abandonable);
  } catch (const std::exception& e) {
    share_->done({}, std::string("cannot start the lookup: ") + e.what());
  }
}

PendingResolve::~PendingResolve() {
  std::lock_guard<std::mutex> lock(share_->mutex);
  share_->done = nullptr;
}

}  // namespace platform
