#include "agent/service_definition.h"

#include <cstdint>

namespace agent {

platform::ServiceDefinition agentServiceDefinition(const std::string& name) {
  platform::ServiceDefinition def;
  def.name = name;
  def.displayName = name;
  def.description = name + "'s inventory agent";
  def.arguments = {"standalone"};
  def.options = {
      {"Interactive", true},
      {"RunAtLoad", true},
      {"StartType", std::string("automatic")},
      {"OnFailure", std::string("restart")},
      {"OnFailureDelayDuration", std::string("1m")},
      {"OnFailureResetPeriod", std::int64_t{10}},
  };
  return def;
}

}  // namespace agent
