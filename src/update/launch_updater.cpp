#include "update/launch_updater.h"

#include "platform/host/detached_process.h"

namespace update {

platform::Status LaunchUpdater(const std::string& downloaded, const std::string& oldExec) {
  return platform::startOrphan(downloaded, {"update", oldExec});
}

}  // namespace update
