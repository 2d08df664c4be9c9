#include "agent/process_end.h"

#include <unistd.h>

#include <cstdio>

#include "platform/host/process.h"

namespace agent {

void endProcess(int code) {
  // A probe still running (a hung dmidecode) would outlive us: under systemd
  // the unit's stop ends it, under other init systems nothing would.
  platform::endRunningGroups();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace agent
