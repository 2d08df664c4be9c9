#pragma once
// Turns a routine into an event handler: "config" and "report" make the
// agent run its configuration or inventory routine at once.

#include <chrono>
#include <functional>

#include "events/messaging/event_handler.h"
#include "platform/clock.h"

namespace events {

using Routine = std::function<void(std::chrono::system_clock::time_point execTime)>;

// A handler that calls `routine` with the time the event is handled (on
// `clock`'s wall time), waits for it, and sends no answer. The body is not read. An exception from
// the routine is left to the connection, which answers it as a failure.
EventHandler Launch(Routine routine, const platform::Clock& clock = platform::systemClock());

}  // namespace events
