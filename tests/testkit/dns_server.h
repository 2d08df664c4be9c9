#pragma once
// A DNS server on loopback (UDP, 127.0.0.1 and ::1 on one port) that answers
// A and AAAA questions from the test's table: a name it does not know is
// NXDOMAIN, a known name without records of the asked type an empty answer.
// Silent, it reads the questions and never answers, as a server behind a
// dead link.
//
// Threads: answers come from the server's own thread; questions() may be
// read from the test's thread at any time.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

struct DnsRecords {
  std::vector<std::string> a;     // IPv4 addresses
  std::vector<std::string> aaaa;  // IPv6 addresses
};

class DnsServer {
 public:
  // Names in lower case, without the trailing dot. `port` 0 picks one free
  // on both addresses; a given port is used on ::1 only where free there.
  // `ipv4` is the address it listens on beside ::1.
  explicit DnsServer(std::map<std::string, DnsRecords> zone, std::uint16_t port = 0,
                     const std::string& ipv4 = "127.0.0.1");
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  void setSilent(bool on) { silent_ = on; }
  // Every question so far, as "name A" or "name AAAA", in arrival order.
  std::vector<std::string> questions() const;

 private:
  void serve();

  std::map<std::string, DnsRecords> zone_;
  int fd4_ = -1, fd6_ = -1, wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> silent_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> questions_;
  std::thread thread_;
};

}  // namespace testkit
