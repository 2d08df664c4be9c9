#pragma once
// A service definition for the tests that install, stop and start one:
// named and described as the agent's own would be (agent/service_definition.h
// builds that), so the unit files and scripts written from it read as they
// do on a host. The platform and updater tests cannot link the agent.

#include <string>

#include "platform/service/service_manager.h"

namespace testkit {

inline platform::ServiceDefinition serviceDefinition(const std::string& name = "agent") {
  platform::ServiceDefinition def;
  def.name = name;
  def.displayName = name;
  def.description = name + "'s inventory agent";
  return def;
}

}  // namespace testkit
