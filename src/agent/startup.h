#pragma once
// The order every run of the executable goes through: command line, service
// definition, config.yml, then the command itself.

#include <string>

namespace config {
struct Config;
}

namespace agent {

// Runs the agent; returns the process's exit code (most commands end the
// process themselves).
int runAgent(int argc, char** argv);

// The info entry written at start-up when debug is on.
std::string debugBanner(const std::string& name, const std::string& description,
                        const std::string& runMode, const config::Config& cfg);

}  // namespace agent
