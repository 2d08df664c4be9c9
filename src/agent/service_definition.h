#pragma once
// What the agent registers with the init system under a service name.

#include <string>

#include "platform/service/service_manager.h"

namespace agent {

// The agent's definition for service `name`: display name, description, the
// "standalone" argument and the option map. The executable is left empty:
// the service manager takes the running one.
platform::ServiceDefinition agentServiceDefinition(const std::string& name);

}  // namespace agent
