#pragma once
// Keeping the agent's memory out of core files.

#include "platform/result.h"

namespace platform {

// Marks this process as not dumpable: a crash writes no core file (not even
// through a core_pattern pipe), and no other user can attach a debugger or
// read its memory through /proc. The agent holds its token in memory, and a
// core file is read far more widely than the configuration file is. Programs
// the agent starts are dumpable again once they exec.
Status disableCoreDumps();

}  // namespace platform
