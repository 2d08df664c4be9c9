#pragma once
// The hardware probes: each runs dmidecode or lsblk through the search path
// (no shell), hands the output to a pure reader (hardware_dmi.h,
// hardware_lsblk.h) and returns the records or the first error. Safe to call
// from any thread; nothing is cached between calls.

#include <string>
#include <vector>

#include "inventory/hardware_dmi.h"
#include "inventory/report_types.h"
#include "inventory/run_probe.h"
#include "platform/result.h"

namespace inventory {

// How the hardware probes run their programs. A dmidecode stuck on a
// firmware read or an lsblk stuck on a hung device is killed at the time
// limit and the probe fails, so one bad device never holds the inventory
// routine.
struct HardwareProbeOptions {
  ProbeLimits limits = kHardwareProbeLimits;
  // Where dmidecode finds the firmware's table. A host with none of them
  // (most containers, some virtual machines) has no table to decode: a
  // dmidecode that fails there reads as no records rather than as a failed
  // probe, so the steps after it still describe the host.
  std::vector<std::string> dmiSources = {"/sys/firmware/dmi/tables/DMI", "/sys/firmware/efi/systab",
                                         "/dev/mem"};
};

// "dmidecode -t chassis" for the serial and vendor, then "dmidecode -t
// baseboard" for the model. On an error the identity holds what was read
// before it, and the caller keeps that too. Runs the program; the outputs
// are read by readChassis and readBaseboard (hardware_dmi.h).
struct IdentityResult {
  MachineIdentity identity;
  platform::Status status;
};
IdentityResult parseSerialVendorModel(const HardwareProbeOptions& options = {});

// "dmidecode -t processor". Runs the program; its output is read by
// readProcessors (hardware_dmi.h).
platform::Result<std::vector<CPU>> parseCPUInfo(const HardwareProbeOptions& options = {});

// "dmidecode -t memory"; empty slots left out. Runs the program; its output
// is read by readMemoryDevices (hardware_dmi.h).
platform::Result<std::vector<RAM>> parseRAMInfo(const HardwareProbeOptions& options = {});

// "lsblk -O -J"; a decoding error fails the probe. Runs the program; its
// output is read by decodeLsblk, then disksFrom (hardware_lsblk.h).
platform::Result<std::vector<Disk>> parseDisk(const HardwareProbeOptions& options = {});

}  // namespace inventory
