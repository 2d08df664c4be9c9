// The resident memory the agent's libraries cost before the agent does
// anything: a program that links what tarvelo-agent links (OpenSSL, zlib,
// yaml-cpp, the C++ runtime) and initialises them as the agent does; net-snmp
// is loaded only once snmp.yml asks for a scrape, so it is not here. A running agent's RSS is read
// beside this figure: what lies above it is the agent's own.
//
//   library_floor            prints RSS and Pss after linking, and after
//                            the process's TLS client context is made
//                            with the host's trust store

#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/net/tls_context.h"

namespace {

long rollupKb(const std::string& key) {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

void report(const char* stage) {
  std::printf("  %-38s rss_kb=%ld pss_kb=%ld\n", stage, rollupKb("Rss:"), rollupKb("Pss:"));
}

}  // namespace

int main() {
  std::printf("library floor (what tarvelo-agent links, nothing of its own)\n");
  // Referenced so that the linker keeps every library the agent keeps.
  const char* (*volatile keepZ)() = &zlibVersion;
  (void)keepZ;
  report("linked");
  const YAML::Node config = YAML::Load("token: x\n");  // the agent reads config.yml first
  (void)config;
  report("after reading a configuration");
  auto ctx = platform::tlsClientContext();
  if (!ctx) std::printf("  (no TLS context: %s)\n", ctx.error().message.c_str());
  report("after the TLS context with the trust store");
  return 0;
}
