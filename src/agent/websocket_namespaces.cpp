#include "agent/execution.h"
#include "events/anydesk.h"
#include "events/command.h"
#include "events/launch.h"
#include "events/script.h"
#include "events/system.h"

namespace agent {

events::NamespaceTable WebSocketNameSpaces(const Executions& executions,
                                           const events::CommandLimits& commandLimits) {
  events::NamespaceTable table;
  auto& rmm = table["rmm"];
  rmm["command"] = events::commandHandler(commandLimits);
  rmm["script"] = events::Script;
  rmm["anydesk"] = events::Anydesk;
  rmm["system"] = events::System;
  // An execution not built yet answers its event by doing nothing.
  const auto routine = [](const Execution& e) -> events::Routine {
    if (e) return e;
    return [](ExecTime) {};
  };
  rmm["config"] = events::Launch(routine(executions.config));
  rmm["report"] = events::Launch(routine(executions.inventory));
  return table;
}

}  // namespace agent
