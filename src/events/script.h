#pragma once
// The "script" task, which this version does not carry out.

#include "events/messaging/event_handler.h"
#include "events/messaging/event_namespace.h"

namespace events {

// Answers "Not implemented on this version" with the error flag "0", whatever
// the body holds.
EventOutcome Script(EventNamespace& ns, const EventMessage& message);

}  // namespace events
