#pragma once
// What the routines do with the outcome of a call to the management API, the
// same for the configuration, the report and the update check.

#include <functional>

#include "platform/result.h"

namespace agent {

// Maps the outcome to the monitor's events: a success raises nothing; a
// refused token raises ServiceUnauthorized and is not logged (the monitor
// says what follows); any other error is handed to `logError`, which writes
// it in the routine's own words, and then raises ServiceErrorEncounter.
// Returns whether the call succeeded.
bool raiseCallEvents(const platform::Status& outcome,
                     const std::function<void(const platform::Error&)>& logError);

}  // namespace agent
