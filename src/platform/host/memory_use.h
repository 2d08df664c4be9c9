#pragma once
// What the agent keeps resident, where the C library and the kernel leave
// the choice to the program.

#include <cstddef>

namespace platform {

// One heap for every thread. The C library gives each thread that meets a
// busy heap one of its own, and each keeps freed memory for later: with a
// dozen threads that mostly sleep and allocate little, that costs a few
// hundred kilobytes of resident memory and buys nothing. Call before the
// first thread is made; a C library that refuses leaves its default.
void useOneMallocArena();

// Gives the kernel back the pages of the executable's code and constants
// read so far, and the heap's free pages. Called once the start is over:
// the code that only starting needed (reading the configuration, setting
// up TLS, the first runs) and the memory it freed then leave, and what the
// periodic work uses comes back as it runs, a page at a time. A kernel
// without the request (before Linux 5.4) keeps the code pages, as before.
void releaseStartupMemory();

// Gives the kernel back the heap's free pages, wherever they lie.
void releaseFreeHeap();

// The bytes the heap holds free (its bins and its top), as the C library
// counts them.
std::size_t freeHeapBytes();

}  // namespace platform
