/*
 * Turns an API call's outcome into at most one raised event.
 */
#include "agent/call_events.h"

#include "agent/vars.h"

namespace agent {

bool raiseCallEvents(const platform::Status& outcome,
                     const std::function<void(const platform::Error&)>& logError) {
  if (outcome.ok()) return true;
  if (outcome.error().unauthorized) {
    ServiceUnauthorized.raise();
    return false;
  }
  // logError has returned before the event is raised.
  logError(outcome.error());
  ServiceErrorEncounter.raise();
  return false;
}

}  // namespace agent
