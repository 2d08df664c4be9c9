#pragma once
// The order every run of the executable goes through: command line, service
// definition, config.yml, then the command itself.

#include <optional>
#include <string>

#include "events/command.h"

namespace config {
struct Config;
}

namespace agent {

// Runs the agent; returns the process's exit code (most commands end the
// process themselves, through endProcess).
int runAgent(int argc, char** argv);

// The environment variable that sets the time limit of a command task (a
// duration such as "15m" or "1h"); without it the limit is 15 minutes.
inline constexpr const char* kTaskTimeoutVariable = "TARVELO_TASK_TIMEOUT";

// Applies a value of that variable to `limits` (null or empty: nothing to
// do); returns the warning to log when the value is not a positive duration.
std::optional<std::string> applyTaskTimeout(const char* value, events::CommandLimits& limits);

// The info entry written at start-up when debug is on.
std::string debugBanner(const std::string& name, const std::string& description,
                        const std::string& runMode, const config::Config& cfg);

}  // namespace agent
