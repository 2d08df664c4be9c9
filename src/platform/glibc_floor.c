/* Two functions the static C++ runtime would otherwise take from a glibc
 * newer than the agent's floor (2.34, see scripts/check-glibc-floor): the
 * runtime was built against Debian's glibc and uses them when present.
 * Defined in the executable, they stand in for glibc's on every host, with
 * the calls glibc has offered for much longer. Linked into the static
 * build of the agent only; a dynamic build takes glibc's. Hidden, so that
 * they serve the runtime linked in and no shared library loaded beside it
 * (net-snmp, its libcrypto) is handed them instead of glibc's. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

/* std::random_device's entropy. getrandom (glibc 2.25, Linux 3.17) first;
 * /dev/urandom where the kernel lacks it; the clock as a last resort, as
 * an answer beats ending the process over a seed. */
__attribute__((visibility("hidden"))) uint32_t arc4random(void) {
  uint32_t value = 0;
  for (;;) {
    const ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == (ssize_t)sizeof value) return value;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t n = read(fd, &value, sizeof value);
    close(fd);
    if (n == (ssize_t)sizeof value) return value;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint32_t)now.tv_nsec ^ (uint32_t)now.tv_sec ^ (uint32_t)getpid();
}

struct found_object {
  uintptr_t pc;
  int found;
  uintptr_t start;
  uintptr_t end;
  uintptr_t eh_frame;
};

static int find_in(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct found_object* f = data;
  uintptr_t start = UINTPTR_MAX, end = 0, eh_frame = 0;
  int holds_pc = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    const uintptr_t from = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD) {
      if (f->pc >= from && f->pc < from + ph->p_memsz) holds_pc = 1;
      if (from < start) start = from;
      if (from + ph->p_memsz > end) end = from + ph->p_memsz;
    } else if (ph->p_type == PT_GNU_EH_FRAME) {
      eh_frame = from;
    }
  }
  if (!holds_pc) return 0;
  f->found = 1;
  f->start = start;
  f->end = end;
  f->eh_frame = eh_frame;
  return 1;
}

/* The unwinder's lookup of the object holding a code address (exceptions
 * in C++), answered by walking the loaded objects as unwinders did before
 * glibc 2.35 offered it. */
__attribute__((visibility("hidden"))) int _dl_find_object(void* address,
                                                         struct dl_find_object* result) {
  struct found_object f = {(uintptr_t)address, 0, 0, 0, 0};
  dl_iterate_phdr(find_in, &f);
  if (!f.found) return -1;
  result->dlfo_flags = 0;
  result->dlfo_map_start = (void*)f.start;
  result->dlfo_map_end = (void*)f.end;
  result->dlfo_link_map = NULL;
  result->dlfo_eh_frame = (void*)f.eh_frame;
  return 0;
}
