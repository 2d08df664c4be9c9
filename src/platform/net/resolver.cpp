#include "platform/net/resolver.h"

#include <ares.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "platform/net/hosts_file.h"
#include "platform/strings.h"
#include "platform/thread_group.h"

namespace platform {

using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

struct PendingResolve::Share {
  Share() : cancelFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Share() {
    if (cancelFd >= 0) ::close(cancelFd);
  }
  // Written once to abandon the look-up; its thread polls it beside the
  // DNS sockets.
  const int cancelFd;
  // Cleared on abandon, under the lock the thread takes to call it.
  std::mutex mutex;
  ResolveDone done;
};

namespace {

// c-ares opens its sockets through these: close-on-exec and non-blocking
// from their creation, as every socket of the agent, which starts programs
// from other threads at any time.
ares_socket_t openSocket(int family, int type, int protocol, void*) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }
int connectSocket(ares_socket_t fd, const sockaddr* to, ares_socklen_t length, void*) {
  return ::connect(fd, to, length);
}
ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, size_t size, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void*) {
  return ::recvfrom(fd, buffer, size, flags, from, fromLength);
}
ares_ssize_t sendVector(ares_socket_t fd, const iovec* pieces, int count, void*) {
  return ::writev(fd, pieces, count);
}
const ares_socket_functions kSocketFunctions{openSocket, closeSocket, connectSocket, receiveFrom,
                                             sendVector};

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct DnsAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<tcp::endpoint> found;
  unsigned short port = 0;
};

void onDnsAnswer(void* arg, int status, int, ares_addrinfo* result) {
  auto* answer = static_cast<DnsAnswer*>(arg);
  answer->done = true;
  answer->status = status;
  for (ares_addrinfo_node* n = result != nullptr ? result->nodes : nullptr; n; n = n->ai_next) {
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      answer->found.emplace_back(asio::ip::address_v4(bytes), answer->port);
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      answer->found.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id), answer->port);
    }
  }
  if (result != nullptr) ares_freeaddrinfo(result);
}

struct ChannelCloser {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelCloser>;

// Milliseconds to wait at most, rounded up so that a wait never ends just
// short of the moment it waits for; -1 for no limit.
int waitMs(const timeval* aresTimeout, std::optional<SteadyTime> deadline) {
  long long ms = -1;
  if (aresTimeout != nullptr)
    ms = static_cast<long long>(aresTimeout->tv_sec) * 1000 + (aresTimeout->tv_usec + 999) / 1000;
  if (deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    const long long leftMs = std::max<long long>(0, left.count());
    ms = ms < 0 ? leftMs : std::min(ms, leftMs);
  }
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// The DNS part of a look-up: asks the servers of resolv.conf, polling their
// sockets and `cancelFd` (when not -1) until an answer, the deadline or the
// cancellation.
Result<std::vector<tcp::endpoint>> askDns(const std::string& host, unsigned short port,
                                          std::optional<SteadyTime> deadline,
                                          const ResolverSetup& setup, int cancelFd) {
  initialiseOnce();
  // Before the channel: destroying the channel answers a pending query.
  DnsAnswer answer;
  answer.port = port;
  ares_options options{};
  std::string resolvConf = setup.resolvConf;
  std::string lookups = "b";  // the hosts file was read already
  options.resolvconf_path = resolvConf.data();
  options.lookups = lookups.data();
  // In host order: c-ares 1.18 converts it, whatever its manual says.
  options.udp_port = setup.dnsPort;
  options.tcp_port = setup.dnsPort;
  ares_channel raw = nullptr;
  const int mask = ARES_OPT_RESOLVCONF | ARES_OPT_LOOKUPS | ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
  if (const int rc = ares_init_options(&raw, &options, mask); rc != ARES_SUCCESS) {
    if (raw != nullptr) ares_destroy(raw);
    return Error(std::string("cannot set up the resolver: ") + ares_strerror(rc));
  }
  Channel channel(raw);
  ares_set_socket_functions(channel.get(), &kSocketFunctions, nullptr);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ares_getaddrinfo(channel.get(), host.c_str(), nullptr, &hints, onDnsAnswer, &answer);

  while (!answer.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel.get(), sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back({sockets[i], events, 0});
    }
    if (cancelFd >= 0) fds.push_back({cancelFd, POLLIN, 0});
    timeval limit{};
    const timeval* next = ares_timeout(channel.get(), nullptr, &limit);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Error("timed out");
    const int ms = waitMs(next, deadline);
    const int ready = ::poll(fds.data(), fds.size(), ms);
    if (ready < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
    bool processed = false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == cancelFd) return Error("abandoned");
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      ares_process_fd(channel.get(), readable ? p.fd : ARES_SOCKET_BAD,
                      writable ? p.fd : ARES_SOCKET_BAD);
      processed = true;
      if (answer.done) break;
    }
    // Time-outs and retries are handled by a call with no socket.
    if (!processed && !answer.done)
      ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (!answer.done && fds.size() == (cancelFd >= 0 ? 1u : 0u) && next == nullptr)
      return Error("no name server to ask");
  }
  if (answer.status != ARES_SUCCESS) return Error(ares_strerror(answer.status));
  if (answer.found.empty()) return Error("no address");
  return std::move(answer.found);
}

bool endsWithLabel(std::string_view name, std::string_view label) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (equalsIgnoreCase(name, label)) return true;
  return name.size() > label.size() && name[name.size() - label.size() - 1] == '.' &&
         equalsIgnoreCase(name.substr(name.size() - label.size()), label);
}

Result<std::vector<tcp::endpoint>> lookUp(const std::string& host, const std::string& port,
                                          std::optional<SteadyTime> deadline,
                                          const ResolverSetup& setup, int cancelFd) {
  unsigned short portNumber = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (ec != std::errc() || end != port.data() + port.size() || port.empty())
    return Error("bad port " + port);
  boost::system::error_code literalError;
  const auto literal = asio::ip::make_address(host, literalError);
  if (!literalError) return std::vector<tcp::endpoint>{tcp::endpoint(literal, portNumber)};
  if (host.empty()) return Error("no host name");

  std::vector<tcp::endpoint> found;
  for (const auto& address : hostsFileAddresses(setup.hostsFile, host))
    found.emplace_back(address, portNumber);
  if (!found.empty()) return found;
  // Names that are never the DNS's to answer: "invalid" names nothing, and
  // "localhost" is this host, where the hosts file leaves it out.
  if (endsWithLabel(host, "invalid")) return Error("Domain name not found");
  if (endsWithLabel(host, "localhost"))
    return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::address_v4::loopback(), portNumber),
                                      tcp::endpoint(asio::ip::address_v6::loopback(), portNumber)};
  return askDns(host, portNumber, deadline, setup, cancelFd);
}

}  // namespace

bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

Result<std::vector<tcp::endpoint>> resolveHost(const std::string& host, const std::string& port,
                                               std::optional<SteadyTime> deadline,
                                               const ResolverSetup& setup) {
  return lookUp(host, port, deadline, setup, -1);
}

PendingResolve::PendingResolve(std::string host, std::string port, ResolveDone done,
                               ResolverSetup setup)
    : share_(std::make_shared<Share>()) {
  share_->done = std::move(done);
  try {
    if (share_->cancelFd < 0) throw std::runtime_error(std::strerror(errno));
    agentThreads().spawn("resolver", [share = share_, host = std::move(host),
                                      port = std::move(port), setup = std::move(setup)] {
      std::vector<tcp::endpoint> found;
      std::string failure;
      try {
        auto result = lookUp(host, port, std::nullopt, setup, share->cancelFd);
        if (result.ok()) {
          found = std::move(result.value());
        } else {
          failure = result.error().message;
        }
      } catch (const std::exception& e) {
        failure = e.what();
      }
      std::lock_guard<std::mutex> lock(share->mutex);
      if (share->done) share->done(std::move(found), std::move(failure));
    });
  } catch (const std::exception& e) {
    share_->done({}, std::string("cannot start the lookup: ") + e.what());
  }
}

PendingResolve::~PendingResolve() {
  const std::uint64_t one = 1;
  if (share_->cancelFd >= 0) (void)!::write(share_->cancelFd, &one, sizeof one);
  std::lock_guard<std::mutex> lock(share_->mutex);
  share_->done = nullptr;
}

}  // namespace platform
