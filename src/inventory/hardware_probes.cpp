#include "inventory/hardware_probes.h"

#include <filesystem>
#include <string>
#include <string_view>

#include "inventory/hardware_lsblk.h"
#include "platform/duration_text.h"
#include "platform/host/process.h"
#include "platform/strings.h"

namespace inventory {
namespace {

// The program's combined output, or the runner's error ("exit status 1",
// "exec: ...: executable file not found in $PATH"). Output past the limit
// fails the run: a cut table would read as a host with fewer modules.
platform::Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                                  const ProbeLimits& limits) {
  platform::RunLimits run;
  run.timeout = limits.timeout;
  run.outputLimit = limits.outputLimit;
  // A time-out then kills whatever the program started as well.
  run.ownProcessGroup = true;
  run.endWithAgent = true;
  platform::ProcessOutcome out = platform::runCombined(program, args, run);
  if (out.timedOut) {
    return platform::Error("timed out after " + platform::durationText(limits.timeout),
                           out.failureText());
  }
  if (!out.success()) {
    // The end of what it printed says why ("Permission denied"); a whole
    // table is no cause worth keeping.
    constexpr size_t kCauseBytes = 1024;
    std::string_view tail = out.output;
    if (tail.size() > kCauseBytes) tail = tail.substr(tail.size() - kCauseBytes);
    return platform::Error(out.failureText(), std::string(platform::trim(tail)));
  }
  if (out.droppedBytes > 0) {
    return platform::Error("output larger than " + std::to_string(limits.outputLimit) + " bytes");
  }
  return std::move(out.output);
}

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
platform::Result<std::string> runDmidecode(const char* type, const ProbeLimits& limits) {
  auto out = run("dmidecode", {"-t", type}, limits);
  if (out.ok() || out.error().message.rfind("exit status ", 0) != 0) return out;
  if (anyExists(limits.dmiSources)) return out;
  return std::string();
}

}  // namespace

IdentityResult parseSerialVendorModel(const ProbeLimits& limits) {
  IdentityResult result;
  auto chassis = runDmidecode("chassis", limits);
  if (!chassis.ok()) {
    result.status = chassis.error();
    return result;
  }
  readChassis(*chassis, result.identity);
  auto baseboard = runDmidecode("baseboard", limits);
  if (!baseboard.ok()) {
    result.status = baseboard.error();
    return result;
  }
  readBaseboard(*baseboard, result.identity);
  return result;
}

platform::Result<std::vector<CPU>> parseCPUInfo(const ProbeLimits& limits) {
  auto out = runDmidecode("processor", limits);
  if (!out.ok()) return out.error();
  return readProcessors(*out);
}

platform::Result<std::vector<RAM>> parseRAMInfo(const ProbeLimits& limits) {
  auto out = runDmidecode("memory", limits);
  if (!out.ok()) return out.error();
  return readMemoryDevices(*out);
}

platform::Result<std::vector<Disk>> parseDisk(const ProbeLimits& limits) {
  auto out = run("lsblk", {"-O", "-J"}, limits);
  if (!out.ok()) return out.error();
  auto decoded = decodeLsblk(*out);
  if (!decoded.ok()) return decoded.error();
  return disksFrom(*decoded);
}

}  // namespace inventory
