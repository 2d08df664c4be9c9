#pragma once
// Handing over to the updater: the downloaded executable, started with the
// "update" command and the path of the executable it replaces.

#include <string>

#include "platform/result.h"

namespace update {

// Starts `downloaded` with "update" and `oldExec`, detached: the updater
// stops the service this process belongs to, so it is never our child, is
// never waited for and cannot be left a zombie. It inherits the environment
// and working directory; its standard streams are the null device. The
// error says why it could not be started.
platform::Status LaunchUpdater(const std::string& downloaded, const std::string& oldExec);

}  // namespace update
