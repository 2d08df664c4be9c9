#include "agent/execution.h"

namespace agent {

Executions productionExecutions() {
  Executions e;
  e.update = ExecutionUpdate;
  e.inventory = ExecutionInventory;
  e.config = ExecutionConfig;
  e.metrics = ExecutionMetrics;
  return e;
}

}  // namespace agent
