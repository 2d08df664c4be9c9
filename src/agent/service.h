#pragma once
// Naming the service after the executable, creating its handle and logger
// (InitService), and carrying out the command word (HandleService).

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "agent/execution.h"
#include "agent/program.h"
#include "platform/result.h"
#include "platform/service/service_manager.h"

namespace agent {

// Names the service after the executable, sets the paths and creates the
// service handle and the logger. The error's message is the console line to
// print before ending with code 1.
platform::Status InitService();

// Carries out `mode` and returns the exit code to end the process with, or
// nothing for "standalone", whose caller goes on to run the service. An error
// (the service handle could not be made) is the console line to print before
// ending with code 1. Ending the process is left to the one caller, so every
// exit goes through the same path.
platform::Result<std::optional<int>> HandleService(const std::string& mode);

// The table of modes on a given manager: prints its console lines to `out`
// and returns the exit code, or nothing for "standalone". `update` runs the
// "update" command and returns its exit code. `unitDir` is where a systemd
// unit is repaired after an install.
std::optional<int> handleServiceMode(const std::string& mode, platform::ServiceManager& svc,
                                     std::FILE* out, const std::function<int()>& update,
                                     const std::string& unitDir = "/etc/systemd/system");

// Environment variables that change the loop's periods, each a duration
// such as "1s"; a service normally leaves them unset:
//  - the wait before the event channel says "ready" (15 s), shortened for
//    demonstrations, benchmarks and tests;
//  - the health check's period (10 s; the slow period after a streak is
//    three times it), shortened for tests;
//  - the longest random delay before the routines start again after a pause
//    (60 s; "0s" starts them at once).
inline constexpr const char* kReadyDelayVariable = "TARVELO_READY_DELAY";
inline constexpr const char* kHealthPeriodVariable = "TARVELO_HEALTH_PERIOD";
inline constexpr const char* kRestartJitterVariable = "TARVELO_RESTART_JITTER";

// The service's loop settings: its handler table, built with `routines`,
// the system's periods, and those the variables above set, read through
// `getenv` (a value that is not a duration is ignored with a warning).
ProgramSettings serviceProgramSettings(const std::function<const char*(const char*)>& getenv,
                                       const RoutineSettings& routines = {});

// The Program the service's run operation starts and stops, with its
// routines and handlers built from `routines` at the first call.
Program& TheProgram(const RoutineSettings& routines);

}  // namespace agent
