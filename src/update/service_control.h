#pragma once
// Stopping and starting the installed systemd service from the updater
// process, which does not go through the service manager: it works on the
// service named after the executable it replaces, not on its own.

#include <string>
#include <utility>

#include "platform/result.h"

namespace update {

// Runs "systemctl stop <name>.service" and waits for it. Returns what it
// printed (standard output and error together) and an error when it could
// not run or exited with a non-zero status.
std::pair<std::string, platform::Status> StopService(const std::string& name);

// The same with "start".
std::pair<std::string, platform::Status> StartService(const std::string& name);

}  // namespace update
