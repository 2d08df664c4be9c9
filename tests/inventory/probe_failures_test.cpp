// How every probe fails when its program is missing, fails, hangs or prints
// too much: all of them go through one runner, each with its own limits.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "fixtures.h"
#include "inventory/hardware_probes.h"
#include "inventory/os_installed_date.h"
#include "inventory/os_last_boot.h"
#include "testkit/fake_path.h"

using namespace inventory;
using namespace std::chrono_literals;

namespace {

// One probe run with the given limits, reduced to its status.
using Probe = std::function<platform::Status(const ProbeLimits&)>;

Probe hardware(std::function<platform::Status(const HardwareProbeOptions&)> probe) {
  return [probe](const ProbeLimits& limits) {
    HardwareProbeOptions options;
    options.limits = limits;
    // As on a host with a firmware table, whatever this machine has: a
    // failed dmidecode is then a failed probe.
    options.dmiSources = {TARVELO_SOURCE_DIR};
    return probe(options);
  };
}

const Probe identityProbe =
    hardware([](const HardwareProbeOptions& o) { return parseSerialVendorModel(o).status; });
const Probe cpuProbe =
    hardware([](const HardwareProbeOptions& o) { return parseCPUInfo(o).status(); });
const Probe ramProbe =
    hardware([](const HardwareProbeOptions& o) { return parseRAMInfo(o).status(); });
const Probe diskProbe =
    hardware([](const HardwareProbeOptions& o) { return parseDisk(o).status(); });
const Probe statProbe = [](const ProbeLimits& l) { return statRoot(l).status(); };
const Probe whoProbe = [](const ProbeLimits& l) { return whoBoot(l).status(); };

struct Case {
  const char* name;
  const Probe* probe;
  bool hardwareLimits;
  const char* program;  // nullptr: no program on PATH at all
  std::string script;
  std::string message;
  std::optional<std::string> cause = std::nullopt;  // exact, when given
  const char* causeEnd = nullptr;                   // the cause's last words, when given
  std::chrono::milliseconds timeout{0};             // zero: the probe's own
  std::size_t outputLimit = 0;                      // zero: the probe's own
};

std::string notFound(const char* program) {
  return std::string("exec: \"") + program + "\": executable file not found in $PATH";
}

TEST(ProbeFailures, EachProbeFailsWithItsRunnersError) {
  const std::string memoryTable = "cat '" + fixturePath("dmidecode_3.4_memory_laptop.txt") + "'\n";
  const Case cases[] = {
      {"dmidecode missing: identity", &identityProbe, true, nullptr, "", notFound("dmidecode")},
      {"dmidecode missing: cpu", &cpuProbe, true, nullptr, "", notFound("dmidecode")},
      {"dmidecode missing: ram", &ramProbe, true, nullptr, "", notFound("dmidecode")},
      {"lsblk missing", &diskProbe, true, nullptr, "", notFound("lsblk")},
      {"stat missing", &statProbe, false, nullptr, "", notFound("stat")},
      {"who missing", &whoProbe, false, nullptr, "", notFound("who")},

      // Not root: dmidecode prints what it could and exits 1; nothing of it
      // is used, and the end of the output (the complaint) is the cause.
      {"dmidecode refused", &ramProbe, true, "dmidecode",
       memoryTable + "echo '/sys/firmware/dmi/tables/DMI: Permission denied' >&2\nexit 1",
       "exit status 1", std::nullopt, "DMI: Permission denied"},
      {"stat fails", &statProbe, false, "stat", "echo 'stat: cannot statx' >&2; exit 1",
       "exit status 1", "stat: cannot statx"},
      {"who fails", &whoProbe, false, "who", "echo 'who: cannot open utmp' >&2; exit 1",
       "exit status 1", "who: cannot open utmp"},
      {"dmidecode killed by a signal", &cpuProbe, true, "dmidecode", "kill -TERM $$",
       "signal: terminated", ""},
      // A warning on standard error lands before the JSON and spoils it.
      {"lsblk warns", &diskProbe, true, "lsblk",
       "echo 'lsblk: sdz: failed to get device path' >&2\ncat '" +
           fixturePath("lsblk_2.37_workstation.json") + "'",
       "decoding lsblk output: not JSON"},

      // Killed at the limit, with whatever they started: the program and a
      // child it left behind both hold the output open.
      {"dmidecode hangs", &cpuProbe, true, "dmidecode", "sleep 600 &\nexec sleep 600",
       "timed out after 300ms", "signal: killed", nullptr, 300ms},
      {"lsblk spins", &diskProbe, true, "lsblk", "while :; do :; done", "timed out after 300ms",
       "signal: killed", nullptr, 300ms},
      {"stat hangs", &statProbe, false, "stat", "exec sleep 30",
       "stat: killed after running past its time limit of 200ms", "signal: killed", nullptr, 200ms},
      {"who hangs after a word", &whoProbe, false, "who", "echo started; sleep 30; echo late",
       "who: killed after running past its time limit of 200ms", "signal: killed: started", nullptr,
       200ms},

      // A cut table would read as a host with fewer modules.
      {"dmidecode prints too much", &ramProbe, true, "dmidecode",
       "cat '" + fixturePath("dmidecode_3.3_memory_server_16_slots.txt") + "'",
       "output larger than 4096 bytes", "", nullptr, 0ms, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakePath fake(c.program != nullptr);
    if (c.program != nullptr) fake.add(c.program, c.script);
    ProbeLimits limits = c.hardwareLimits ? kHardwareProbeLimits : kOSProbeLimits;
    if (c.timeout.count() > 0) limits.timeout = c.timeout;
    if (c.outputLimit > 0) limits.outputLimit = c.outputLimit;

    const auto start = std::chrono::steady_clock::now();
    const platform::Status got = (*c.probe)(limits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
    if (c.cause) {
      EXPECT_EQ(got.error().cause, *c.cause);
    }
    if (c.causeEnd != nullptr) {
      EXPECT_TRUE(got.error().cause.ends_with(c.causeEnd)) << got.error().cause;
      // Only the end of a long output: a whole table is no cause worth keeping.
      EXPECT_LE(got.error().cause.size(), limits.causeBytes);
      EXPECT_GT(got.error().cause.size(), limits.causeBytes / 2);
    }
  }
}

}  // namespace
