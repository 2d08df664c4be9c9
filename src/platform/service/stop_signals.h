#pragma once
// SIGTERM (what an init system sends to stop a service) and SIGINT (Ctrl-C)
// are taken in one place: they are blocked in every thread and a single
// waiter takes them with sigwaitinfo, so no work ever runs in a signal
// handler. main calls blockStopSignals() first thing, before any thread
// starts, so that every thread inherits the mask; a signal sent to the
// process then stays pending until waitForStopSignal() takes it. Child
// processes start with a clean mask (platform/host/process.h).

#include "platform/result.h"

namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread and in the threads it
// starts from now on.
Status blockStopSignals();

// Waits until SIGTERM or SIGINT is pending and takes it; returns its number.
// Both must be blocked in every thread of the process (see above), else the
// default action ends the process instead. A signal that arrived before the
// call is taken at once, so a test may block the signals, kill(getpid(),
// SIGTERM) and then wait.
int waitForStopSignal();

}  // namespace platform
