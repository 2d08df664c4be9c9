#include "agent/process_end.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/host/process.h"

namespace agent {
namespace {

constexpr int kNoCode = -1;
std::atomic<int> firstCode{kNoCode};

// Writes out what `stream` still buffers, unless another thread holds its
// lock: a thread left behind (the logger's error drain in a write to a
// journal that stopped reading) may hold it for ever, and the process ends
// all the same.
void flushUnlessLocked(std::FILE* stream) {
  if (::ftrylockfile(stream) != 0) return;
  ::fflush_unlocked(stream);
  ::funlockfile(stream);
}

}  // namespace

void endProcess(int code) {
  // A probe still running (a hung dmidecode) would outlive us: under systemd
  // the unit's stop ends it, under other init systems nothing would.
  platform::endRunningGroups();
  flushUnlessLocked(stdout);
  flushUnlessLocked(stderr);
  ::_exit(code);
}

void recordEndCode(int code) {
  int none = kNoCode;
  firstCode.compare_exchange_strong(none, code);
}

int endCode(int otherwise) {
  const int code = firstCode.load();
  return code == kNoCode ? otherwise : code;
}

void requestEnd(int code) {
  recordEndCode(code);
  // The stop signals are blocked in every thread and taken by the main
  // thread's wait alone (platform/service/stop_signals.h), so this one is
  // a message to it, not a kill.
  ::kill(::getpid(), SIGTERM);
}

}  // namespace agent
