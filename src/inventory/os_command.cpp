#include "inventory/os_command.h"

#include "platform/duration_text.h"
#include "platform/host/process.h"

namespace inventory {

platform::Result<std::string> runProbe(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const OSProbeLimits& limits) {
  platform::RunLimits run;
  run.timeout = limits.timeout;
  run.outputLimit = limits.outputLimit;
  // A time-out then ends whatever the program started as well.
  run.ownProcessGroup = true;
  run.endWithAgent = true;
  auto outcome = platform::runCombined(program, args, run);
  if (outcome.timedOut) {
    return platform::Error(program + ": killed after running past its time limit of " +
                               platform::durationText(limits.timeout),
                           std::move(outcome.output));
  }
  if (!outcome.success()) {
    return platform::Error(outcome.failureText(), std::move(outcome.output));
  }
  return std::move(outcome.output);
}

}  // namespace inventory
