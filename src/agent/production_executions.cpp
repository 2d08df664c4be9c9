#include "agent/execution.h"

namespace agent {

Executions productionExecutions(const platform::Clock& clock) {
  Executions e;
  e.update = [&clock](ExecTime t) { ExecutionUpdate(t, clock); };
  e.inventory = [&clock](ExecTime t) { ExecutionInventory(t, clock); };
  e.config = [&clock](ExecTime t) { ExecutionConfig(t, clock); };
  e.metrics = ExecutionMetrics;
  return e;
}

}  // namespace agent
