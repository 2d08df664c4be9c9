#pragma once
// Starting a program that must outlive the process that starts it and must
// never be its child: the self-update's updater, which stops the service
// whose process started it.

#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// Runs the executable at `path` (no PATH lookup) with `args`, our
// environment and working directory, standard input, output and error on the
// null device, no other descriptor of ours, default signal handling and an
// empty signal mask, in a session of its own. It is started through an
// intermediate process that ends at once, so it is never our child: nobody
// here waits for it and it never lingers as a zombie; init reaps it.
// Returns once it has been exec'd, or with the error that prevented it
// ("fork/exec <path>: <reason>"). Safe from any thread.
struct OrphanOptions {
  // Behave as on a kernel before 5.9, without close_range: the descriptors
  // are then closed one by one as /proc/self/fd lists them. For tests.
  bool closeRangeMissing = false;
};
Status startOrphan(const std::string& path, const std::vector<std::string>& args,
                   const OrphanOptions& options = {});

}  // namespace platform
