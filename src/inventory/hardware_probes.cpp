#include "inventory/hardware_probes.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "inventory/hardware_lsblk.h"

namespace inventory {
namespace {

bool anyExists(const std::vector<std::string>& paths) {
  std::error_code ec;
  for (const auto& p : paths) {
    if (std::filesystem::exists(p, ec)) return true;
  }
  return false;
}

// dmidecode's output, or no output at all when it ran and failed on a host
// that has no firmware table anywhere it looks (it then exits 1 with "No
// SMBIOS nor DMI entry point found" or a missing /dev/mem). A program that
// cannot be started or runs out of time still fails the probe.
platform::Result<std::string> runDmidecode(const char* type, const HardwareProbeOptions& options) {
  auto out = runProbe("dmidecode", {"-t", type}, options.limits);
  if (out.ok() || out.error().message.rfind("exit status ", 0) != 0) return out;
  if (anyExists(options.dmiSources)) return out;
  return std::string();
}

}  // namespace

IdentityResult parseSerialVendorModel(const HardwareProbeOptions& options) {
  IdentityResult result;
  auto chassis = runDmidecode("chassis", options);
  if (!chassis.ok()) {
    result.status = chassis.error();
    return result;
  }
  readChassis(*chassis, result.identity);
  auto baseboard = runDmidecode("baseboard", options);
  if (!baseboard.ok()) {
    result.status = baseboard.error();
    return result;
  }
  readBaseboard(*baseboard, result.identity);
  return result;
}

platform::Result<std::vector<CPU>> parseCPUInfo(const HardwareProbeOptions& options) {
  auto out = runDmidecode("processor", options);
  if (!out.ok()) return out.error();
  return readProcessors(*out);
}

platform::Result<std::vector<RAM>> parseRAMInfo(const HardwareProbeOptions& options) {
  auto out = runDmidecode("memory", options);
  if (!out.ok()) return out.error();
  return readMemoryDevices(*out);
}

platform::Result<std::vector<Disk>> parseDisk(const HardwareProbeOptions& options) {
  auto out = runProbe("lsblk", {"-O", "-J"}, options.limits);
  if (!out.ok()) return out.error();
  auto decoded = decodeLsblk(*out);
  if (!decoded.ok()) return decoded.error();
  return disksFrom(*decoded);
}

}  // namespace inventory
