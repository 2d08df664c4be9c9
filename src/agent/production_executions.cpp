/*
 * Binds the four routine bodies into callables that copy the settings they need but hold the clock
 * by reference, so the clock must outlive them.
 */
#include "agent/execution.h"

namespace agent {

Executions productionExecutions(const RoutineSettings& settings, const platform::Clock& clock) {
  Executions e;
  e.update = [&clock, update = settings.update](ExecTime t) { ExecutionUpdate(t, update, clock); };
  e.inventory = [&clock, inventory = settings.inventory](ExecTime t) {
    ExecutionInventory(t, inventory, clock);
  };
  e.config = [&clock](ExecTime t) { ExecutionConfig(t, clock); };
  e.metrics = [metrics = settings.metrics](ExecTime t) { ExecutionMetrics(t, metrics); };
  return e;
}

}  // namespace agent
