// Feeds arbitrary bytes to the readers of the inventory programs' output
// (dmidecode, lsblk, os-release, stat, who) and builds a report from what
// they read. Besides crashes and sanitizer reports it checks the one promise
// the server relies on: whatever the programs print, the report is valid
// JSON.
//
// The first byte picks the reader, so one corpus covers all of them; the
// seeds in fuzz/corpus/inventory_parsers start with that byte.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "inventory/hardware_dmi.h"
#include "inventory/hardware_lsblk.h"
#include "inventory/os_installed_date.h"
#include "inventory/os_last_boot.h"
#include "inventory/os_release.h"
#include "inventory/report.h"

namespace {

[[noreturn]] void broken(const char* what) {
  __builtin_printf("broken promise: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char which = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  inventory::Report r;
  switch (which) {
    case 'c': {
      inventory::MachineIdentity id;
      inventory::readChassis(text, id);
      inventory::readBaseboard(text, id);
      r.Serial = id.Serial;
      r.Vendor = id.Vendor;
      r.Model = id.Model;
      break;
    }
    case 'p':
      r.CPUs = inventory::readProcessors(text);
      break;
    case 'm':
      r.RAMs = inventory::readMemoryDevices(text);
      break;
    case 'l':
      if (auto decoded = inventory::decodeLsblk(text); decoded.ok()) {
        r.Disks = inventory::disksFrom(*decoded);
      }
      break;
    case 'o': {
      const auto info = inventory::osInformationsFromText(text);
      r.OSName = info.name;
      r.OSVersion = info.version;
      break;
    }
    case 's':
      if (auto date = inventory::parseInstalledDate(text); date.ok() && *date) {
        r.InstalledDate = **date;
      }
      break;
    case 'w':
      if (auto boot = inventory::parseWhoBoot(text); boot.ok() && *boot) {
        if (auto utc = inventory::localMinuteToUtc(**boot); utc.ok()) r.LastBootTime = *utc;
      }
      break;
    default:
      return 0;
  }
  if (!nlohmann::json::accept(inventory::toJson(r))) broken("the report is not valid JSON");
  return 0;
}
