#pragma once
// snmp.yml: the one SNMP agent this agent scrapes, and how. It sits beside
// the executable and is optional; config.yml's layout is fixed and carries
// no SNMP settings.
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

#include <string>
#include <string_view>

#include "metrics/snmp.h"
#include "platform/result.h"

namespace metrics {

// Anything larger is not a settings file for one target.
inline constexpr size_t kMaxSnmpFileSize = 64 * 1024;

// Decodes the text of snmp.yml. Errors name the line and the key; they
// never show the value of a community or passphrase.
platform::Result<SnmpTarget> parseSnmpFile(std::string_view text);

// Reads `dir`/snmp.yml and makes it the target of the "snmp" module. No file
// (or an empty `dir`) clears the target without an error; a file that cannot
// be read or decoded clears it too, and the error says why.
platform::Status loadSnmpFile(const std::string& dir);

}  // namespace metrics
