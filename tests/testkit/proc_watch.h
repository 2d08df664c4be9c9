#pragma once
// What another process holds, read from /proc/<pid>: its threads
// (/proc/<pid>/task), open descriptors (/proc/<pid>/fd) and resident memory,
// for tests that look for leaks from outside a running program.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace testkit {

struct ProcCounts {
  int threads = 0;
  int fds = 0;
  long rssKiB = 0;
};

// Nothing when the process is gone (or its /proc entry cannot be read).
std::optional<ProcCounts> procCounts(pid_t pid);

// The counts once they hold still: the same threads and descriptors in
// `samples` readings in a row, `gap` apart, a short-lived thread (a routine's
// run, a helper that ends on its own) having come and gone. Nothing when the
// process is gone or the counts never settle within `limit`.
std::optional<ProcCounts> settledCounts(
    pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10), int samples = 5,
    std::chrono::milliseconds gap = std::chrono::milliseconds(60));

std::string describe(const ProcCounts& counts);

// The process is gone, or a zombie its parent has yet to reap (for an
// orphan, init: it has ended all the same).
bool processEnded(pid_t pid);

}  // namespace testkit
