#include "inventory/collect.h"

#include "inventory/hardware_probes.h"
#include "inventory/os_identity.h"
#include "inventory/os_installed_date.h"
#include "inventory/os_last_boot.h"
#include "inventory/os_release.h"
#include "inventory/os_server_rule.h"
#include "inventory/os_users.h"
#include "platform/guarded.h"

namespace inventory {
namespace {

platform::Error stepError(const std::string& prefix, const platform::Error& e) {
  return platform::Error(prefix + e.message, e.cause);
}

// An empty probe result leaves a list that was never set unset (null) and
// empties one that held entries.
template <typename T>
void replaceList(std::optional<std::vector<T>>& list, std::vector<T> found) {
  if (found.empty() && !list) return;
  list = std::move(found);
}

// The last report published; other threads read it at any time.
platform::Guarded<Report>& shared() {
  static platform::Guarded<Report> s;
  return s;
}

}  // namespace

platform::Result<Classification> Collect(Report& r, const CollectOptions& o) {
  HardwareProbeOptions hardware;
  hardware.limits.timeout = o.programTimeout;
  hardware.dmiSources = o.dmiSources;
  ProbeLimits os = kOSProbeLimits;
  os.timeout = o.programTimeout;

  auto host = hostName();
  r.Hostname = host.ok() ? *host : std::string();
  if (!host.ok()) return stepError("collecting Hostname: ", host.error());

  r.Domain = kDomain;

  auto identity = parseSerialVendorModel(hardware);
  r.Serial = identity.identity.Serial;
  r.Vendor = identity.identity.Vendor;
  r.Model = identity.identity.Model;
  if (!identity.status.ok()) {
    return stepError("collecting Serial, Vendor and Model: ", identity.status.error());
  }

  auto osInfo = parseOSInformations(o.osRelease);
  const OSInformations info = osInfo.ok() ? *osInfo : OSInformations{};
  r.OSName = info.name;
  r.OSVersion = info.version;
  r.IsServer = info.isServer;
  if (!osInfo.ok()) return stepError("collecting OSName, OSVersion and IsServer: ", osInfo.error());

  auto users = listUsernames(o.home);
  if (!users.ok()) return stepError("collecting Usernames: ", users.error());
  r.Usernames = std::move(*users);

  auto stat = statRoot(os);
  if (!stat.ok()) return stepError("collecting InstalledDate: ", stat.error());
  auto installed = parseInstalledDate(*stat);
  if (!installed.ok()) return installed.error();
  if (*installed) r.InstalledDate = **installed;

  auto who = whoBoot(os);
  if (!who.ok()) return stepError("collecting LastReboot Date: ", who.error());
  auto boot = lastBootTime(*who, o.procStat);
  if (!boot.ok()) return stepError("collecting LastReboot Date: ", boot.error());
  if (*boot) r.LastBootTime = **boot;

  auto cpus = parseCPUInfo(hardware);
  if (!cpus.ok()) return stepError("collecting CPU information: ", cpus.error());
  replaceList(r.CPUs, std::move(*cpus));

  auto rams = parseRAMInfo(hardware);
  if (!rams.ok()) return stepError("collecting RAM information: ", rams.error());
  replaceList(r.RAMs, std::move(*rams));

  auto disks = parseDisk(hardware);
  if (!disks.ok()) return stepError("collecting Disks information: ", disks.error());
  replaceList(r.Disks, std::move(*disks));

  applyServerRule(r.OSVersion, r.IsServer);
  return Classification{r.IsServer};
}

Report InventoryReport() { return shared().get(); }

void setInventoryReport(Report r) { shared().set(std::move(r)); }

}  // namespace inventory
