/*
 * Answers DNS questions over UDP from a fixed table, on one thread that polls an IPv4 socket, an
 * IPv6 socket and an eventfd. A datagram goes through parseQuestion, is logged for questions(),
 * and unless the server is silent is turned by answer into a reply sent from the socket it came in
 * on. The table and the descriptors are set before the thread starts and stay unchanged until it
 * is joined, so the mutex guards just the question log. The destructor writes to the eventfd to
 * end the thread, joins it, then closes the descriptors.
 */
#include "testkit/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace testkit {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

std::uint16_t read16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                    static_cast<unsigned char>(b[at + 1]));
}
void put16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xff));
}

struct Question {
  std::string name;  // lower case, no trailing dot
  std::uint16_t type = 0;
  std::size_t end = 0;  // offset just past the question
};

// Accepts only a packet with the full 12-byte header and a question count of exactly 1. For the
// name a.bc the bytes 1 a 2 b c 0 fill offsets 12 to 17, so the type is read at 18 and end is 22.
std::optional<Question> parseQuestion(const std::string& query) {
  if (query.size() < 12 || read16(query, 4) != 1) return std::nullopt;
  Question q;
  std::size_t at = 12;
  while (at < query.size()) {
    const auto length = static_cast<unsigned char>(query[at++]);
    if (length == 0) break;
    // A label holds at most 63 bytes; larger values include compression pointers, which are not
    // followed here. The size check keeps the copy below inside the packet.
    if (length > 63 || at + length > query.size()) return std::nullopt;
    if (!q.name.empty()) q.name.push_back('.');
    for (std::size_t i = 0; i < length; ++i)
      q.name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(query[at + i]))));
    at += length;
  }
  if (at + 4 > query.size()) return std::nullopt;
  q.type = read16(query, at);
  q.end = at + 4;
  return q;
}

std::string answer(const std::string& query, const Question& q,
                   const std::map<std::string, DnsRecords>& zone) {
  const auto known = zone.find(q.name);
  std::vector<std::string> rdata;
  if (known != zone.end()) {
    const bool v4 = q.type == kTypeA;
    // For a type other than A and AAAA this walks the IPv6 list but adds nothing, so a known name
    // gets an empty answer. A text that inet_pton cannot parse is left out as well.
    for (const std::string& text : v4 ? known->second.a : known->second.aaaa) {
      std::string bytes(v4 ? 4 : 16, '\0');
      if (q.type == kTypeA || q.type == kTypeAaaa)
        if (::inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), bytes.data()) == 1)
          rdata.push_back(bytes);
    }
  }
  std::string out = query.substr(0, 2);  // the id
  const std::uint16_t rd = read16(query, 2) & 0x0100;
  const std::uint16_t rcode = known == zone.end() ? 3 : 0;  // NXDOMAIN
  // Response, authoritative and recursion available, with the query's recursion-desired bit
  // copied. A known name asked with that bit set gives 0x8580, an unknown one 0x8583.
  put16(out, static_cast<std::uint16_t>(0x8000 | 0x0400 | rd | 0x0080 | rcode));
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  put16(out, 0);
  put16(out, 0);
  // Only the question is copied back; anything behind it in the query, such as an additional
  // record, is dropped, which matches the two zero counts above.
  out.append(query, 12, q.end - 12);
  for (const std::string& r : rdata) {
    // A compression pointer: the top two bits mark it, and the rest, 12, is the offset of the name
    // right after the header.
    put16(out, 0xC00C);  // the question's name
    put16(out, q.type);
    put16(out, 1);  // IN
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<std::uint16_t>(r.size()));
    out += r;
  }
  return out;
}

int bindUdp(int family, const std::string& address, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
    length = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
    length = sizeof *sin6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in sin{};
  socklen_t length = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &length);
  return ntohs(sin.sin_port);
}

}  // namespace

DnsServer::DnsServer(std::map<std::string, DnsRecords> zone, std::uint16_t port,
                     const std::string& ipv4)
    : zone_(std::move(zone)) {
  // A free port on 127.0.0.1 that is also free on ::1.
  for (int attempt = 0; attempt < 50 && fd6_ < 0; ++attempt) {
    // The IPv4 socket of the previous round, whose port could not be bound on ::1, is given up
    // before another is tried.
    if (fd4_ >= 0) ::close(fd4_);
    fd4_ = bindUdp(AF_INET, ipv4, port);
    if (fd4_ < 0) throw std::runtime_error("cannot bind a loopback UDP socket on " + ipv4);
    port_ = boundPort(fd4_);
    fd6_ = bindUdp(AF_INET6, "::1", port_);
    if (port != 0) break;
  }
  // A port the caller chose may be taken on ::1 (by the host's own
  // resolver): then the server answers on its IPv4 address alone.
  if (fd6_ < 0 && port == 0) throw std::runtime_error("cannot bind the same UDP port on ::1");
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(fd4_);
  if (fd6_ >= 0) ::close(fd6_);
  ::close(wake_);
}

std::vector<std::string> DnsServer::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void DnsServer::serve() {
  for (;;) {
    pollfd fds[3] = {{fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;  // a negative fd is not polled
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      std::string query(4096, '\0');
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(fds[i].fd, query.data(), query.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n <= 0) continue;
      query.resize(static_cast<std::size_t>(n));
      const auto q = parseQuestion(query);
      if (!q) continue;
      {
        std::lock_guard lock(mutex_);
        // Logged before the silent check and before the reply goes out, so a client that holds an
        // answer can rely on its question being listed.
        questions_.push_back(q->name + (q->type == kTypeA ? " A"
                                        : q->type == kTypeAaaa
                                            ? " AAAA"
                                            : " type " + std::to_string(q->type)));
      }
      if (silent_) continue;
      const std::string reply = answer(query, *q, zone_);
      ::sendto(fds[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
    }
  }
}

}  // namespace testkit
