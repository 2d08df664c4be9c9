#include <mutex>

#include "agent/call_events.h"
#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "events/task.h"
#include "inventory/collect.h"
#include "inventory/public_ip.h"
#include "inventory/report_time.h"
#include "platform/duration_text.h"

namespace agent {

void ExecutionInventory(ExecTime execTime, const InventorySettings& settings,
                        const platform::Clock& clock) {
  // One run at a time in the process: the routine, the start's run and a
  // "report" event would otherwise each publish a report the other half
  // wrote.
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);

  inventory::Report report = inventory::InventoryReport();
  report.OSCategory = "linux";
  report.LastReport = inventory::localReportTime(execTime);
  report.Timezone = inventory::localZoneAbbreviation(execTime);
  report.VersionAgent = kVersion;
  report.PublicIP = settings.publicIPCache->address(settings.publicIP);

  const auto collected = inventory::Collect(report, settings.collect);
  if (!collected.ok()) {
    ServiceLogger().errorOf("[INVENTORY] ", "collect: ", collected.error().message);
    logErrorCause("[INVENTORY] ", collected.error());
  } else if (collected->isServer) {
    // Only ever raised: a host once seen as a server keeps its server
    // answers, so a task for servers is never refused on one.
    events::AgentIsServer = true;
  }
  inventory::setInventoryReport(report);

  const auto cfg = AppConfig();
  if (cfg->Debug) {
    if (auto st = inventory::WriteDebugJSON(report, settings.debugFile); !st.ok()) {
      ServiceLogger().errorOf("[INVENTORY] ", "writing debug file ", "inventory.json",
                              " | error: ", st->message);
      logErrorCause("[INVENTORY] ", st.error());
    }
  }
  if (collected.ok()) {
    ServiceLogger().debugOf("[INVENTORY] ", "collect successfully ended in ",
                            platform::durationText(clock.wallNow() - execTime));
  }

  const auto postStart = clock.now();
  const auto posted = inventory::Post(report, cfg->URL.API, cfg->Token, cfg->UUID);
  const bool sent = raiseCallEvents(posted, [](const platform::Error& err) {
    ServiceLogger().errorOf("[INVENTORY] ", "posting data to api: ", err.message);
    logErrorCause("[INVENTORY] ", err);
  });
  if (sent) {
    ServiceLogger().debugOf("[INVENTORY] ", "report successfully sent in ",
                            platform::durationText(clock.now() - postStart));
  }
}

std::pair<std::string, bool> inventoryHostIdentity() {
  const auto report = inventory::InventoryReport();
  return {report.Hostname, report.IsServer};
}

}  // namespace agent
