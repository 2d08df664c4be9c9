// snmp.yml, written by hand by whoever administers the host, read at each
// start of the routines. Any text must be read or refused with an error,
// never a crash, a hang or unbounded memory; an error never shows a
// community or passphrase; and what is read is a list of usable targets,
// each listed once, a thousand at most.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "metrics/snmp_file.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

// The secrets of the fixed preamble below: long enough, and unlike any word
// of the reader's own messages, so that finding one in an error means it leaked.
constexpr std::string_view kCommunity = "Qz7community-secret";
constexpr std::string_view kPassword = "Qz7auth-passphrase";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const metrics::SnmpFile file = metrics::parseSnmpFile(input);
  if (file.targets.size() > metrics::kMaxSnmpTargets) broken("more targets than allowed");
  std::set<std::string> seen;
  for (const metrics::SnmpTarget& t : file.targets) {
    if (t.target.empty() || !t.mod) broken("a target without address or module");
    if (t.mod->Get.empty() && t.mod->Walk.empty()) broken("a target with nothing to read");
    if (!seen.insert(t.target).second) broken("a target listed twice");
  }

  // The same text after settings with secrets in them: whatever goes wrong
  // later in the file, the error must not carry the secrets.
  const std::string withSecrets = "community: " + std::string(kCommunity) +
                                  "\npassword: " + std::string(kPassword) + "\n" +
                                  std::string(input);
  const bool inputHasThem = input.find(kCommunity) != std::string_view::npos ||
                            input.find(kPassword) != std::string_view::npos;
  if (!inputHasThem) {
    for (const platform::Error& e : metrics::parseSnmpFile(withSecrets).errors) {
      const std::string& m = e.message;
      if (m.find(kCommunity) != std::string::npos || m.find(kPassword) != std::string::npos) {
        broken("an error shows a secret");
      }
    }
  }
  return 0;
}
