#pragma once
// The "update" command: the second half of a self-update, run by the
// downloaded executable. It stops the installed service, puts its own
// executable in place of the service's and starts the service again.

#include <chrono>
#include <functional>
#include <string>

#include "platform/service/logger.h"
#include "platform/service/service_manager.h"

namespace update {

// Exit codes of the command.
inline constexpr int kUpdateDone = 0;
inline constexpr int kUpdateNoPath = 1;
inline constexpr int kUpdateStopFailed = 2;
inline constexpr int kUpdateCopyFailed = 3;
inline constexpr int kUpdateStartFailed = 4;

// Where the replaced executable is kept until the service runs again.
std::string previousExecutablePath(const std::string& oldExec);

// How the caller defines the service of a given name (the application
// decides what it registers; the updater only stops and starts it).
using DefineService = std::function<platform::ServiceDefinition(const std::string& name)>;

// Replaces `oldExec` (the installed agent's executable; the service is named
// after it and defined by `define`) with `selfExec` (the running updater's
// own file) and returns the exit code. Entries go to `log`. The replaced executable is kept beside
// the new one until the service has started; when the start fails it is put back and the service
// started once more, and the code stays kUpdateStartFailed. When the copy fails the old executable
// is untouched (the copy is renamed into place whole), so the service is started again with it and
// the code stays kUpdateCopyFailed. An executable still busy after the stop (an init system whose
// stop returns before the process has fully ended) is waited for up to `busyWait` before the copy
// counts as failed. Runs on the calling thread. The service is stopped and started through the init
// system that installed it (StopService, StartService), found through `paths`.
int runUpdateCommand(const std::string& oldExec, const std::string& selfExec,
                     const DefineService& define, platform::Logger& log,
                     const platform::ServicePaths& paths = {},
                     std::chrono::milliseconds busyWait = std::chrono::seconds(10));

}  // namespace update
