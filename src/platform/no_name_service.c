/* What the static agent links in place of the C library's name service and
 * dynamic loader: the link wraps them (-Wl,--wrap=NAME sends every call of
 * NAME to __wrap_NAME), so the C library's own never enter the executable.
 * A static executable could only load the host's name-service modules and
 * shared objects built against another C library, into a process that
 * cannot take them. The agent resolves names itself
 * (src/platform/net/resolver.h); what still names these is library code the
 * agent never runs: OpenSSL's connect BIOs, address printing and module
 * loading, c-ares's service names and reverse look-ups. Were one reached, it fails at once.
 * scripts/check-static checks that none of the originals is linked. */

#include <errno.h>
#include <netdb.h>
#include <stddef.h>

int __wrap_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                       struct addrinfo** res) {
  (void)node;
  (void)service;
  (void)hints;
  *res = NULL;
  return EAI_FAIL;
}

void __wrap_freeaddrinfo(struct addrinfo* list) {
  /* Never given one: __wrap_getaddrinfo makes none. */
  (void)list;
}

int __wrap_getnameinfo(const struct sockaddr* address, socklen_t length, char* host,
                       socklen_t hostSize, char* service, socklen_t serviceSize, int flags) {
  (void)address;
  (void)length;
  (void)host;
  (void)hostSize;
  (void)service;
  (void)serviceSize;
  (void)flags;
  return EAI_FAIL;
}

struct hostent* __wrap_gethostbyname(const char* name) {
  (void)name;
  h_errno = NO_RECOVERY;
  return NULL;
}

struct servent* __wrap_getservbyname(const char* name, const char* proto) {
  (void)name;
  (void)proto;
  return NULL;
}

int __wrap_getservbyport_r(int port, const char* proto, struct servent* entry, char* buffer,
                           size_t size, struct servent** result) {
  (void)port;
  (void)proto;
  (void)entry;
  (void)buffer;
  (void)size;
  *result = NULL;
  return ENOENT;
}

void* __wrap_dlopen(const char* file, int mode) {
  (void)file;
  (void)mode;
  return NULL;
}
