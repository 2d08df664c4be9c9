// The test kit's DNS server as a program, for scripts that run the agent in
// another root (scripts/check-other-distro): it answers on ADDRESS, port 53
// unless told otherwise, the names given, until its standard input closes.
//   tarvelo-test-dns [--listen ADDRESS] [--port N] NAME=ADDRESS...
// An ADDRESS with a colon is an AAAA record, any other an A record.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "testkit/dns_server.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1";
  int port = 53;
  std::map<std::string, testkit::DnsRecords> zone;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
      continue;
    }
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
      continue;
    }
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) {
      std::fprintf(stderr,
                   "usage: tarvelo-test-dns [--listen ADDRESS] [--port N] NAME=ADDRESS...\n");
      return 2;
    }
    const std::string address(arg.substr(eq + 1));
    auto& records = zone[std::string(arg.substr(0, eq))];
    (address.find(':') != std::string::npos ? records.aaaa : records.a).push_back(address);
  }
  try {
    testkit::DnsServer server(zone, static_cast<std::uint16_t>(port), listen);
    std::printf("answering on %s port %u\n", listen.c_str(), static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvelo-test-dns: %s\n", e.what());
    return 1;
  }
  return 0;
}
