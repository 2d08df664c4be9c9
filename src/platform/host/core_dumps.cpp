#include "platform/host/core_dumps.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>

namespace platform {

Status disableCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error("cannot turn core dumps off", std::strerror(errno));
  }
  return {};
}

}  // namespace platform
