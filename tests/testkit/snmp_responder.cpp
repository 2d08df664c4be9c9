#include "testkit/snmp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>

namespace testkit {
namespace {

std::string berLength(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xff));
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

// A reader of BER from a datagram; any fault makes the whole parse fail.
struct Reader {
  const std::string& data;
  size_t at = 0;

  std::optional<std::pair<std::uint8_t, std::string>> tlv() {
    if (at + 2 > data.size()) return std::nullopt;
    const auto tag = static_cast<std::uint8_t>(data[at++]);
    size_t len = static_cast<std::uint8_t>(data[at++]);
    if (len & 0x80) {
      const size_t n = len & 0x7f;
      if (n == 0 || n > 4 || at + n > data.size()) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(data[at++]);
    }
    if (at + len > data.size()) return std::nullopt;
    std::string content = data.substr(at, len);
    at += len;
    return std::make_pair(tag, std::move(content));
  }
};

long intOf(const std::string& c) {
  long v = (!c.empty() && (c[0] & 0x80)) ? -1 : 0;
  for (const char b : c) v = (v << 8) | static_cast<std::uint8_t>(b);
  return v;
}

Arcs oidOf(const std::string& c) {
  Arcs arcs;
  std::uint32_t v = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    v = (v << 7) | (static_cast<std::uint8_t>(c[i]) & 0x7f);
    if (!(c[i] & 0x80)) {
      if (arcs.empty()) {
        arcs.push_back(v < 80 ? v / 40 : 2);
        arcs.push_back(v < 80 ? v % 40 : v - 80);
      } else {
        arcs.push_back(v);
      }
      v = 0;
    }
  }
  return arcs;
}

std::optional<SnmpRequest> parseRequest(const std::string& datagram) {
  Reader top{datagram};
  auto msg = top.tlv();
  if (!msg || msg->first != 0x30) return std::nullopt;
  Reader m{msg->second};
  auto version = m.tlv();
  auto community = m.tlv();
  auto pdu = m.tlv();
  if (!version || !community || !pdu) return std::nullopt;
  SnmpRequest r;
  r.version = intOf(version->second);
  r.community = community->second;
  r.pduType = pdu->first;
  Reader p{pdu->second};
  auto id = p.tlv();
  auto a = p.tlv();
  auto b = p.tlv();
  auto list = p.tlv();
  if (!id || !a || !b || !list) return std::nullopt;
  r.requestId = intOf(id->second);
  if (r.pduType == 0xA5) {
    r.nonRepeaters = intOf(a->second);
    r.maxRepetitions = intOf(b->second);
  }
  Reader l{list->second};
  while (auto vb = l.tlv()) {
    Reader v{vb->second};
    auto name = v.tlv();
    if (!name) return std::nullopt;
    r.oids.push_back(oidOf(name->second));
  }
  return r;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

int boundUdpSocket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot bind a loopback UDP socket");
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::string berTlv(std::uint8_t tag, const std::string& content) {
  return std::string(1, static_cast<char>(tag)) + berLength(content.size()) + content;
}

std::string berInteger(long v) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.insert(bytes.begin(), static_cast<char>((v >> (8 * i)) & 0xff));
  // Shortest form: drop leading bytes that only repeat the sign.
  while (bytes.size() > 1 && ((bytes[0] == 0 && !(bytes[1] & 0x80)) ||
                              (static_cast<std::uint8_t>(bytes[0]) == 0xff && (bytes[1] & 0x80))))
    bytes.erase(bytes.begin());
  return berTlv(0x02, bytes);
}

std::string berOidContent(const Arcs& arcs) {
  std::string out;
  auto put = [&](std::uint32_t v) {
    std::string chunk(1, static_cast<char>(v & 0x7f));
    for (v >>= 7; v > 0; v >>= 7) chunk.insert(chunk.begin(), static_cast<char>(0x80 | (v & 0x7f)));
    out += chunk;
  };
  put(arcs.at(0) * 40 + arcs.at(1));
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}

SnmpVarBind intBind(const Arcs& oid, long v) {
  const std::string tlv = berInteger(v);
  return {oid, 0x02, tlv.substr(2)};
}

SnmpVarBind stringBind(const Arcs& oid, const std::string& s) { return {oid, 0x04, s}; }

std::string snmpResponse(const SnmpRequest& req, long errorStatus, long errorIndex,
                         const std::vector<SnmpVarBind>& binds) {
  std::string list;
  for (const SnmpVarBind& b : binds)
    list += berTlv(0x30, berTlv(0x06, berOidContent(b.oid)) + berTlv(b.tag, b.content));
  const std::string pdu = berInteger(req.requestId) + berInteger(errorStatus) +
                          berInteger(errorIndex) + berTlv(0x30, list);
  return berTlv(0x30, berInteger(req.version) + berTlv(0x04, req.community) + berTlv(0xA2, pdu));
}

SnmpResponder::SnmpResponder(Handler handler) : handler_(std::move(handler)) {
  fd_ = boundUdpSocket(port_);
  std::uint16_t unused = 0;
  otherFd_ = boundUdpSocket(unused);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

SnmpResponder::~SnmpResponder() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(fd_);
  ::close(otherFd_);
  ::close(wake_);
}

std::vector<SnmpRequest> SnmpResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void SnmpResponder::serve() {
  std::string buf(65536, '\0');
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    auto req = parseRequest(buf.substr(0, static_cast<size_t>(n)));
    if (!req) continue;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*req);
    }
    const int out = otherPort_ ? otherFd_ : fd_;
    for (const std::string& d : handler_(*req))
      (void)::sendto(out, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace testkit
