#pragma once
// A real SNMP agent (Debian's snmpd) for the tests of the SNMP client and
// scraper: its own configuration and persistent state in a temp dir, no
// system configuration read, UDP on a free port of 127.0.0.1 and of ::1.
// Communities: "public" (read-only). The test adds its USM users and views
// as extra configuration lines.
//
// Threads: create, use and destroy it on one thread. The destructor stops
// the agent (SIGTERM, then SIGKILL after a grace period) and reaps it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace testkit {

class SnmpDaemon {
 public:
  // Why snmpd cannot run on this machine, or nothing when it can.
  static std::optional<std::string> unavailable();

  // Starts snmpd with the base configuration plus `extraConfig` and waits
  // until it answers a v2c GET; failure is ADD_FAILURE and running() false.
  // It listens on `ports` UDP ports of 127.0.0.1 (the first also on ::1):
  // one daemon standing for that many agents.
  explicit SnmpDaemon(const std::string& extraConfig = "", size_t ports = 1);
  ~SnmpDaemon();
  SnmpDaemon(const SnmpDaemon&) = delete;
  SnmpDaemon& operator=(const SnmpDaemon&) = delete;

  bool running() const { return pid_ > 0; }
  uint16_t port(size_t i = 0) const { return ports_.at(i); }
  std::string target(size_t i = 0) const { return "127.0.0.1:" + std::to_string(port(i)); }
  std::string target6() const { return "[::1]:" + std::to_string(port()); }

  // sysDescr.0 as the base configuration sets it.
  static constexpr const char* kSysDescr = "tarvelo test agent";

  std::string logTail() const;

 private:
  bool start(const std::string& extraConfig, size_t ports);
  void stop();

  TempDir dir_;
  std::vector<uint16_t> ports_;
  pid_t pid_ = -1;
};

// A UDP port on 127.0.0.1 that nobody listened on a moment ago.
uint16_t freeUdpPort();

}  // namespace testkit
