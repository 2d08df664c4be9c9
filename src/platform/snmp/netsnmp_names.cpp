// What net-snmp's library calls instead of the C library's name and user
// look-ups (scripts/build-netsnmp renames its references to these). A static
// executable cannot load the C library's name-service modules, and a look-up
// inside the library could not keep a caller's deadline anyway: the client
// hands the library address literals only (SnmpClient::connect resolves
// names first), so these parse literals and find nothing else. The user and
// group look-ups serve configuration directives the agent never gives.

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// One block per answer: the addrinfo, then its address.
struct LiteralAnswer {
  addrinfo info;
  sockaddr_storage address;
};

bool parsePort(const char* service, std::uint16_t& port) {
  if (service == nullptr || *service == '\0') return true;
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(service, &end, 10);
  if (errno != 0 || *end != '\0' || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

extern "C" {

int tarvelo_netsnmp_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                                addrinfo** res) {
  *res = nullptr;
  const int family = hints != nullptr ? hints->ai_family : AF_UNSPEC;
  std::uint16_t port = 0;
  if (!parsePort(service, port)) return EAI_SERVICE;
  auto* answer = static_cast<LiteralAnswer*>(std::calloc(1, sizeof(LiteralAnswer)));
  if (answer == nullptr) return EAI_MEMORY;
  const char* text = node != nullptr ? node : "";
  in_addr v4{};
  in6_addr v6{};
  if ((family == AF_UNSPEC || family == AF_INET) && inet_pton(AF_INET, text, &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&answer->address);
    sin->sin_family = AF_INET;
    sin->sin_addr = v4;
    sin->sin_port = htons(port);
    answer->info.ai_family = AF_INET;
    answer->info.ai_addrlen = sizeof(sockaddr_in);
  } else if ((family == AF_UNSPEC || family == AF_INET6) && inet_pton(AF_INET6, text, &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&answer->address);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = v6;
    sin6->sin6_port = htons(port);
    answer->info.ai_family = AF_INET6;
    answer->info.ai_addrlen = sizeof(sockaddr_in6);
  } else {
    std::free(answer);
    return EAI_NONAME;
  }
  answer->info.ai_socktype = hints != nullptr ? hints->ai_socktype : 0;
  answer->info.ai_protocol = hints != nullptr ? hints->ai_protocol : 0;
  answer->info.ai_addr = reinterpret_cast<sockaddr*>(&answer->address);
  *res = &answer->info;
  return 0;
}

void tarvelo_netsnmp_freeaddrinfo(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    // ai_addr lives in the same block, right after the addrinfo.
    std::free(list);
    list = next;
  }
}

hostent* tarvelo_netsnmp_gethostbyname(const char*) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

hostent* tarvelo_netsnmp_gethostbyname2(const char*, int) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

hostent* tarvelo_netsnmp_gethostbyaddr(const void*, socklen_t, int) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}

passwd* tarvelo_netsnmp_getpwnam(const char*) {
  errno = ENOENT;
  return nullptr;
}

group* tarvelo_netsnmp_getgrnam(const char*) {
  errno = ENOENT;
  return nullptr;
}

void tarvelo_netsnmp_endpwent() {}
void tarvelo_netsnmp_endgrent() {}

}  // extern "C"
