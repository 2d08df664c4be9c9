#pragma once
// Stopping and starting the installed service from the updater process,
// which does not go through the agent's own service handle: it works on the
// service named after the executable it replaces, not on its own.

#include <string>
#include <utility>

#include "platform/result.h"
#include "platform/service/service_manager.h"

namespace update {

// The environment variable that names the init system the updater stops and
// starts the service through ("systemd", "upstart", "openrc" or "sysv"),
// for a host whose process 1 does not show it, such as a container that runs
// the agent under a stand-in service manager. Unset or any other value: the
// init system detected as `install` detects it.
inline constexpr const char* kInitSystemVariable = "TARVELO_INIT_SYSTEM";

// The init system the updater uses: the variable's when it names one, else
// the one detected through `paths`.
platform::InitSystem updaterInitSystem(const platform::ServicePaths& paths = {});

// Stops the service `service` (named so, and defined so when it was
// installed) through the init system that installed it and waits for it. On systemd that is
// "systemctl stop <name>.service", whose output (standard output and error together) is returned;
// on the others it is the agent's service manager for that init system, whose error carries the
// init system's text and whose output is empty. The error is set when the command could not run or
// failed.
std::pair<std::string, platform::Status> StopService(const platform::ServiceDefinition& service,
                                                     const platform::ServicePaths& paths = {});

// The same with "start".
std::pair<std::string, platform::Status> StartService(const platform::ServiceDefinition& service,
                                                      const platform::ServicePaths& paths = {});

}  // namespace update
