/*
 * Caps the C library's malloc at one arena, ignoring a refusal.
 */
#include "platform/host/malloc_arenas.h"

#include <malloc.h>

namespace platform {

void useOneMallocArena() { (void)::mallopt(M_ARENA_MAX, 1); }

}  // namespace platform
