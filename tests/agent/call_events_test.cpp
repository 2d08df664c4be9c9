#include "agent/call_events.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/vars.h"

namespace {

platform::Error refusedToken() {
  platform::Error e("unauthorized");
  e.unauthorized = true;
  return e;
}

// Each way a call can end raises its one event, and only a real failure is
// handed to the routine's log.
TEST(CallEvents, EachOutcomeRaisesItsEvent) {
  struct Case {
    const char* name;
    platform::Status outcome;
    bool succeeded;
    bool errorEvent;
    bool unauthorizedEvent;
    std::string logged;
  } cases[] = {
      {"success", {}, true, false, false, ""},
      {"refused token", refusedToken(), false, false, true, ""},
      {"failure", platform::Error("error bad status code '500'"), false, true, false,
       "error bad status code '500'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent::ServiceErrorEncounter.rearm();
    agent::ServiceUnauthorized.rearm();
    agent::ServiceReloadWaiting.rearm();
    std::string logged;
    const bool succeeded =
        agent::raiseCallEvents(c.outcome, [&](const platform::Error& e) { logged += e.message; });
    EXPECT_EQ(succeeded, c.succeeded);
    EXPECT_EQ(agent::ServiceErrorEncounter.isRaised(), c.errorEvent);
    EXPECT_EQ(agent::ServiceUnauthorized.isRaised(), c.unauthorizedEvent);
    EXPECT_FALSE(agent::ServiceReloadWaiting.isRaised());
    EXPECT_EQ(logged, c.logged);
  }
}

}  // namespace
