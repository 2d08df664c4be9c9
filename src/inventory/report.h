#pragma once
// The inventory report: what the agent tells the server about its host, in
// the JSON form the server reads (keys in field order, every key present).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inventory/report_time.h"
#include "inventory/report_types.h"
#include "platform/result.h"
#include "platform/uuid.h"

namespace inventory {

// Lists: never set is JSON null, set but empty is []. The lists this agent
// never fills stay unset; their element records are not modelled.
struct Report {
  std::string Hostname;
  std::string Domain;
  std::optional<std::vector<CPU>> CPUs;
  std::optional<std::vector<RAM>> RAMs;
  std::optional<std::vector<Disk>> Disks;
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string OSName;
  std::string OSVersion;
  std::string OSCategory;
  bool IsServer = false;
  int32_t Anydesk = 0;
  std::optional<std::vector<std::string>> Usernames;
  bool RebootNeeded = false;
  ReportTime InstalledDate;
  ReportTime LastBootTime;
  ReportTime LastReport;
  std::string Timezone;
  std::string PublicIP;
  std::string VersionAgent;
};

// The compact JSON text of the report.
std::string toJson(const Report& r);

// The report as the server takes it: POST <api>/rmm/report/<uuid> with the
// token, gzip body. A refused token is an error marked unauthorized.
platform::Status Post(const Report& r, const std::string& apiUrl, const std::string& token,
                      const platform::Uuid& id);

// Writes the JSON form to `path` ("inventory.json" in the working directory
// for the agent), replacing it; a new file gets 0666 less the umask.
platform::Status WriteDebugJSON(const Report& r, const std::string& path = "inventory.json");

}  // namespace inventory
