#include "events/anydesk.h"

#include "events/task.h"

namespace events::anydesk {

EventOutcome Anydesk(EventNamespace&, const EventMessage&) {
  return EventOutcome::failure(ErrorExecutionNotNeeded);
}

}  // namespace events::anydesk
