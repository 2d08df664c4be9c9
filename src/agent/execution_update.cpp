#include <chrono>

#include "agent/call_events.h"
#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "platform/duration_text.h"
#include "update/download.h"
#include "update/launch_updater.h"
#include "update/update_check.h"

namespace agent {
namespace {

// How long an updater this process started may still be at work: stopping
// the service (an init system's stop time-out is 90 s), waiting for the
// executable to be free, copying, starting. A successful updater ends this
// process well within it.
constexpr std::chrono::minutes kUpdaterAtWork{5};

bool updaterMayBeAtWork(const UpdateSettings& settings, const platform::Clock& clock) {
  const auto started = settings.updaterStartedAt->load();
  if (started == 0) return false;
  const auto now = clock.now().time_since_epoch().count();
  return now - started < std::chrono::steady_clock::duration(kUpdaterAtWork).count();
}

}  // namespace

void ExecutionUpdate(ExecTime execTime, const UpdateSettings& settings,
                     const platform::Clock& clock) {
  const std::string workDir = ServiceWorkingDir;
  const auto cfg = AppConfig();
  auto since = [&clock](ExecTime from) { return platform::durationText(clock.wallNow() - from); };

  // The updater runs from the download and is about to stop this process. A
  // run in the meantime (the routines restarted after a lost channel) would
  // delete the file under it and start a second updater beside it.
  if (updaterMayBeAtWork(settings, clock)) {
    ServiceLogger().debugOf("[UDPATER] ",
                            "the updater started before is still at work, no update run");
    return;
  }

  // The previous run's download, normally the updater that installed this
  // very version, or a failed download.
  if (!update::RemoveOldUpdate(workDir)) {
    ServiceLogger().errorOf("[UDPATER] ", "failed removing old update file");
  }

  const auto check = update::CheckNewUpdate(cfg->URL.API, cfg->Token, kVersion);
  const bool checked = raiseCallEvents(check.status(), [&](const platform::Error& err) {
    // With debug on the error itself is marked as one.
    ServiceLogger().errorOf(ServiceLogger().debugOn() ? "[DEBUG] " : "", "[UDPATER] ",
                            "failed checking new update: ", err);
    logErrorCause("[UDPATER] ", err);
    ServiceLogger().debugOf("[UDPATER] ", "checking update ended in ", since(execTime));
  });
  if (!checked) return;
  ServiceLogger().debugOf("[UDPATER] ", "checking successfully update ended in ", since(execTime));
  const ExecTime downloadStart = clock.wallNow();
  if (!check->updateNeeded) return;

  // Not a failure of the server or the network: the next run would meet the
  // same offer, so the routines are not paused for it, only told.
  if (auto refused = update::CheckDownloadTrust(check->u); !refused.ok()) {
    ServiceLogger().errorOf("[UDPATER] ", "update to ", check->u.Version,
                            " skipped: ", refused.error());
    return;
  }
  ServiceLogger().debugOf("[UDPATER] ", "new version ", check->u.Version,
                          " detected, meanwhile local version is ", kVersion,
                          ".\nLaunching download and update.");
  const std::string downloaded = update::TempFileName(workDir);
  if (auto err = update::Download(check->u, workDir); !err.ok()) {
    ServiceLogger().errorOf("[UDPATER] failed downloading, current version '", kVersion,
                            "' | error : ", err.error());
    logErrorCause("[UDPATER] ", err.error());
    ServiceErrorEncounter.raise();
    return;
  }
  if (ServiceLogger().debugOn()) {
    ServiceLogger().debugOf("[UDPATER] ", "downloading ", downloaded, " successfully ended in ",
                            since(downloadStart));
  } else {
    ServiceLogger().infoOf("[UDPATER] ", "downlading update successfully, launching restart.");
  }

  // The run returns while the updater works; the updater's stop request ends
  // this process.
  if (auto err = update::LaunchUpdater(downloaded, ServiceExecutable); !err.ok()) {
    ServiceLogger().errorOf("[UDPATER] ", "error when updating: ", err.error());
    logErrorCause("[UDPATER] ", err.error());
    (void)update::RemoveOldUpdate(workDir);  // nothing more can be done if it stays
    return;
  }
  *settings.updaterStartedAt = clock.now().time_since_epoch().count();
}

}  // namespace agent
