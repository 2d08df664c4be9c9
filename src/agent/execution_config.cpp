#include <mutex>

#include "agent/call_events.h"
#include "agent/execution.h"
#include "agent/vars.h"
#include "config/json_form.h"
#include "config/remote.h"
#include "platform/duration_text.h"

namespace agent {
namespace {

// Reads config.yml into a fresh record and publishes it whole, so a reader of
// AppConfig never sees a half-changed record. On an error AppConfig stays.
platform::Status rereadLocal() {
  auto fresh = std::make_shared<config::Config>(*AppConfig());
  if (auto err = fresh->ReadLocal(ServiceConfigPath); !err.ok()) return err;
  setAppConfig(std::move(fresh));
  return {};
}

}  // namespace

void ExecutionConfig(ExecTime execTime, const platform::Clock& clock) {
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);

  config::Config remoteConfig = *AppConfig();
  const auto read = config::ReadRemote(remoteConfig);
  if (!read.ok()) {
    raiseCallEvents(read.status(), [](const platform::Error& err) {
      ServiceLogger().warningOf("[DEBUG] ", "[CONFIG] ",
                                "error when reading remote configuration: ", err,
                                "\nreading local configuration: ", ServiceConfigPath);
      logErrorCause("[CONFIG] ", err);
    });
    if (read.error().unauthorized) return;
    if (auto st = rereadLocal(); !st.ok()) {
      ServiceLogger().errorOf("[CONFIG] ", "error when reading local configuration:\n\n",
                              st.error());
      logErrorCause("[CONFIG] ", st.error());
      ServiceErrorEncounter.raise();
    }
  } else if (read->notExist) {
    // The upload completes the running record; publish the completed copy.
    auto local = std::make_shared<config::Config>(*AppConfig());
    const auto wrote = config::WriteRemote(*local);
    setAppConfig(local);
    const bool sent = raiseCallEvents(wrote, [](const platform::Error& err) {
      ServiceLogger().warningOf("[CONFIG] ", "error when writing configuration to remote:\n\n",
                                err);
      logErrorCause("[CONFIG] ", err);
    });
    if (sent) {
      ServiceLogger().debugOf("[CONFIG] ",
                              "New configuration on server, probably new agent detected");
    }
  } else if (config::Diff(remoteConfig, *AppConfig())) {
    ServiceLogger().debugOf(
        "[CONFIG] ",
        "Configuration from server and client different. Writing file in local and launching "
        "reload...");
    // The new configuration reaches AppConfig only through the file: when
    // the write fails, the read brings the old file back.
    if (!remoteConfig.WriteLocal(ServiceConfigPath)) {
      ServiceLogger().errorOf("[CONFIG] ", "error when writing local configuration.");
    }
    if (auto st = rereadLocal(); !st.ok()) {
      ServiceLogger().errorOf("[CONFIG] ", "error when reading local configuration.\n\n",
                              st.error());
      logErrorCause("[CONFIG] ", st.error());
    }
    ServiceReloadWaiting.raise();
  }
  ServiceLogger().debugOf("[CONFIG] ", "full process ended in ",
                          platform::durationText(clock.wallNow() - execTime));
}

}  // namespace agent
