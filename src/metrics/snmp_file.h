#pragma once
// snmp.yml: the SNMP agents this agent scrapes, and how. It sits beside the
// executable and is optional; config.yml's layout is fixed and carries no
// SNMP settings.
//
// One target, every setting at the top level:
//
//   target: 192.0.2.10:161      # host:port, [v6 address]:port, or host (port 161)
//   version: 3                  # 1, 2 (2c) or 3
//   community: public           # versions 1 and 2
//   security_level: authPriv    # noAuthNoPriv, authNoPriv or authPriv
//   username: monitor
//   auth_protocol: SHA256       # MD5, SHA, SHA224, SHA256, SHA384, SHA512
//   password: "..."
//   priv_protocol: AES          # DES, AES, AES192, AES256, AES192C, AES256C
//   priv_password: "..."
//   context_name: ""
//   max_repetitions: 25
//   retries: 3
//   timeout: 5s                 # ms, s or m
//   get: [1.3.6.1.2.1.1.3.0]
//   walk: [1.3.6.1.2.1.2.2]
//
// Many targets: a list under `targets`, each entry with any of the keys
// above; a key at the top level is the default of every entry.
//
//   community: public
//   walk: [1.3.6.1.2.1.1, 1.3.6.1.2.1.2.2]
//   targets:
//     - target: switch-1:161
//     - target: ups-1:161
//       version: 1

#include <string>
#include <string_view>
#include <vector>

#include "metrics/snmp.h"
#include "metrics/snmp_target_set.h"
#include "platform/result.h"

namespace metrics {

// A thousand targets with credentials of their own fit in this.
inline constexpr size_t kMaxSnmpFileSize = 1024 * 1024;
// What one agent scrapes at most; the entries after it are refused.
inline constexpr size_t kMaxSnmpTargets = 1000;

// What snmp.yml names: the good targets in file order, and one error for
// each entry that is refused (or one for the whole file, with no target).
struct SnmpFile {
  std::vector<SnmpTarget> targets;
  std::vector<platform::Error> errors;
};

// Decodes the text of snmp.yml. Errors name the line and the key; they
// never show the value of a community or passphrase. An entry of the list
// is refused for the faults a single target is refused for, and when its
// target is listed already.
SnmpFile parseSnmpFile(std::string_view text);

// Reads `dir`/snmp.yml and makes its targets those of `into`. No file
// clears them without an error; a file that cannot be read or decoded clears
// them too; an empty `dir` leaves them as they are. One error per refused
// entry, each beginning "snmp.yml: ", the other targets taken all the same.
std::vector<platform::Error> loadSnmpFile(const std::string& dir, SnmpTargetSet& into);

}  // namespace metrics
