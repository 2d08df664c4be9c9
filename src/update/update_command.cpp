#include "update/update_command.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/result.h"
#include "platform/service/line_logger.h"
#include "platform/service/service_manager.h"
#include "update/copy_file.h"
#include "update/service_control.h"

namespace update {
namespace {

// A second name for the old executable's file. The copy renames a new file
// over oldExec, so this name keeps the old bytes, mode and owner untouched at
// no cost; putting it back is one rename.
platform::Status keepPrevious(const std::string& oldExec, const std::string& kept) {
  if (::unlink(kept.c_str()) != 0 && errno != ENOENT) {
    return platform::syscallError("remove", kept);
  }
  if (::link(oldExec.c_str(), kept.c_str()) != 0) return platform::syscallError("link", kept);
  return {};
}

void dropPrevious(const std::string& kept, bool haveKept) {
  if (haveKept) ::unlink(kept.c_str());
}

// One more start of the service, with the previous version's executable.
void startPreviousAgain(const platform::ServiceDefinition& service,
                        const platform::ServicePaths& paths, platform::Logger& log) {
  auto [output, err] = StartService(service, paths);
  if (!err.ok()) {
    log.errorOf("[FATAL] error when launching the previous version again: ", err.error(), "\n",
                output);
    return;
  }
  log.infoOf("[UDPATER] previous version started again");
}

// After a failed start: the old executable back in place, and one more start.
void rollBack(const std::string& oldExec, const std::string& kept, bool haveKept,
              const platform::ServiceDefinition& service, const platform::ServicePaths& paths,
              platform::Logger& log) {
  if (!haveKept) {
    log.errorOf("[FATAL] no previous executable to put back in place of ", oldExec);
    return;
  }
  if (::rename(kept.c_str(), oldExec.c_str()) != 0) {
    log.errorOf("[FATAL] error when putting the previous executable back: ",
                platform::syscallError("rename", kept));
    return;
  }
  log.infoOf("[UDPATER] previous executable put back in place: ", oldExec);
  startPreviousAgain(service, paths, log);
}

// The copy, tried again while the destination is a running executable
// ("Text file busy"): some init systems report a service stopped once its
// process is signalled, a moment before the process has let go of its file.
platform::Status copyWhenFree(const std::string& selfExec, const std::string& oldExec,
                              std::chrono::milliseconds busyWait) {
  const platform::Clock& clock = platform::systemClock();
  const auto until = clock.now() + busyWait;
  const std::string busy = std::strerror(ETXTBSY);
  for (;;) {
    platform::Status st = CopyFile(selfExec, oldExec);
    if (st.ok() || st.error().cause.find(busy) == std::string::npos || clock.now() >= until) {
      return st;
    }
    platform::sleepFor(std::chrono::milliseconds(100), clock);
  }
}

}  // namespace

std::string previousExecutablePath(const std::string& oldExec) { return oldExec + ".previous"; }

int runUpdateCommand(const std::string& oldExec, const std::string& selfExec,
                     const DefineService& define, platform::Logger& log,
                     const platform::ServicePaths& paths, std::chrono::milliseconds busyWait) {
  if (oldExec.empty()) {
    log.errorOf("[ERROR] empty or incorrect path");
    return kUpdateNoPath;
  }
  const platform::ServiceDefinition service = define(platform::serviceNameFromPath(oldExec));
  {
    auto [output, err] = StopService(service, paths);
    if (!err.ok()) {
      log.errorOf("[FATAL] error when stopping service: ", err.error(), "\n", output);
      return kUpdateStopFailed;
    }
  }

  const std::string kept = previousExecutablePath(oldExec);
  const platform::Status keptErr = keepPrevious(oldExec, kept);
  if (!keptErr.ok()) {
    log.warningOf("[UDPATER] the replaced executable cannot be kept for a roll-back: ",
                  keptErr.error());
  }
  const bool haveKept = keptErr.ok();

  if (auto err = copyWhenFree(selfExec, oldExec, busyWait); !err.ok()) {
    // The reason goes to the line log, apart from the entry that says what failed.
    platform::logLine(err.error().cause);
    dropPrevious(kept, haveKept);
    log.errorOf("[FATAL] error when replacing file ", oldExec);
    // The old executable is whole: the host keeps its agent, in the old
    // version, rather than none until someone starts it by hand.
    startPreviousAgain(service, paths, log);
    return kUpdateCopyFailed;
  }

  {
    auto [output, err] = StartService(service, paths);
    if (!err.ok()) {
      log.errorOf("[FATAL] error when launching reinstall: ", err.error(), "\n", output);
      rollBack(oldExec, kept, haveKept, service, paths, log);
      return kUpdateStartFailed;
    }
  }

  dropPrevious(kept, haveKept);
  log.infoOf("[UDPATER] ", " SUCCESS !!! \nupdated sucessfully");
  return kUpdateDone;
}

}  // namespace update
