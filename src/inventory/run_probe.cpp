#include "inventory/run_probe.h"

#include <string_view>

#include "platform/duration_text.h"
#include "platform/host/process.h"
#include "platform/strings.h"

namespace inventory {
namespace {

std::string causeFrom(std::string_view output, std::size_t causeBytes) {
  if (output.size() > causeBytes) output = output.substr(output.size() - causeBytes);
  return std::string(platform::trim(output));
}

}  // namespace

platform::Result<std::string> runProbe(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const ProbeLimits& limits) {
  platform::RunLimits run;
  run.timeout = limits.timeout;
  run.outputLimit = limits.outputLimit;
  // A time-out then kills whatever the program started as well.
  run.ownProcessGroup = true;
  run.endWithAgent = true;
  platform::ProcessOutcome out = platform::runCombined(program, args, run);
  if (out.timedOut) {
    const std::string limit = platform::durationText(limits.timeout);
    std::string cause = out.failureText();
    if (std::string tail = causeFrom(out.output, limits.causeBytes); !tail.empty()) {
      cause += ": " + tail;
    }
    if (limits.timeOutText == ProbeLimits::TimeOutText::NamesProgram) {
      return platform::Error(program + ": killed after running past its time limit of " + limit,
                             std::move(cause));
    }
    return platform::Error("timed out after " + limit, std::move(cause));
  }
  if (!out.success()) {
    return platform::Error(out.failureText(), causeFrom(out.output, limits.causeBytes));
  }
  if (out.droppedBytes > 0 && limits.excess == ProbeLimits::Excess::Fails) {
    return platform::Error("output larger than " + std::to_string(limits.outputLimit) + " bytes");
  }
  return std::move(out.output);
}

}  // namespace inventory
