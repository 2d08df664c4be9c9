#pragma once
// How the C library's allocator serves the agent's threads.

namespace platform {

// One heap for every thread. The C library gives each thread that meets a
// busy heap one of its own, and each keeps freed memory for later: with a
// dozen threads that mostly sleep and allocate little, that costs a few
// hundred kilobytes of resident memory and buys nothing. Call before the
// first thread is made; a C library that refuses leaves its default.
void useOneMallocArena();

}  // namespace platform
