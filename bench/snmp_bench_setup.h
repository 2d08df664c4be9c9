#pragma once
// What the SNMP benchmarks ask of their local snmpd, on both sides: the
// lines of its configuration that let us in (the community for v2c, a
// SHA-256/AES user for v3), and the module the agent scrapes it with, the
// system group and the interface table.

#include <chrono>

#include "metrics/snmp.h"

namespace bench {

inline constexpr const char* kSnmpdAccess =
    "rocommunity public 127.0.0.1\nmaster no\n"
    "createUser benchuser SHA-256 benchauthpass AES benchprivpass\n"
    "rouser benchuser priv\n";

inline metrics::Module snmpBenchModule(int version) {
  using namespace std::chrono_literals;
  metrics::Module m;
  m.Walk = {"1.3.6.1.2.1.1", "1.3.6.1.2.1.2.2"};
  m.WalkParams.Version = version;
  m.WalkParams.Timeout = 2s;
  m.WalkParams.Retries = 0;
  m.WalkParams.Auth.Community = {"public"};
  if (version == 3) {
    m.WalkParams.Auth.SecurityLevel = "authPriv";
    m.WalkParams.Auth.Username = "benchuser";
    m.WalkParams.Auth.AuthProtocol = "SHA256";
    m.WalkParams.Auth.Password = {"benchauthpass"};
    m.WalkParams.Auth.PrivProtocol = "AES";
    m.WalkParams.Auth.PrivPassword = {"benchprivpass"};
  }
  return m;
}

}  // namespace bench
