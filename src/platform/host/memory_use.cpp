#include "platform/host/memory_use.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace platform {

void useOneMallocArena() { (void)::mallopt(M_ARENA_MAX, 1); }

void releaseFreeHeap() { (void)::malloc_trim(0); }

std::size_t freeHeapBytes() { return ::mallinfo2().fordblks; }

void releaseStartupMemory() {
  releaseFreeHeap();
  // The first object the loader lists is the executable itself; its
  // segments that are not writable hold code and constants only, backed by
  // the file, so a dropped page is read back unchanged when next used.
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) -> int {
        const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
          const std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
          const std::uintptr_t end =
              (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
          (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
        }
        return 1;  // the executable only
      },
      nullptr);
}

}  // namespace platform
