#include "inventory/hardware_probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixtures.h"
#include "testkit/fake_path.h"

using namespace inventory;
using namespace std::chrono_literals;

namespace {

// A dmidecode that prints the fixture of the type it is asked for.
void addFakeDmidecode(testkit::FakePath& fake) {
  fake.add("dmidecode",
           "echo \"$*\" >> \"$LOG\"\n"
           "case \"$2\" in\n"
           "  chassis) cat '" +
               fixturePath("dmidecode_3.4_chassis_rack.txt") +
               "';;\n"
               "  baseboard) cat '" +
               fixturePath("dmidecode_3.4_baseboard_rack.txt") +
               "';;\n"
               "  processor) cat '" +
               fixturePath("dmidecode_3.4_processor_two_sockets.txt") +
               "';;\n"
               "  memory) cat '" +
               fixturePath("dmidecode_3.4_memory_laptop.txt") +
               "';;\n"
               "  *) echo \"Invalid type keyword: $2\" >&2; exit 2;;\n"
               "esac");
}

TEST(HardwareProbes, RunTheProgramsWithTheirArgumentsAndReadTheOutput) {
  testkit::FakePath fake;
  addFakeDmidecode(fake);
  fake.add("lsblk",
           "echo \"$*\" >> \"$LOG\"\ncat '" + fixturePath("lsblk_2.37_workstation.json") + "'");

  const auto identity = parseSerialVendorModel();
  ASSERT_TRUE(identity.status.ok()) << identity.status.error().message;
  EXPECT_EQ(identity.identity, (MachineIdentity{"7XK4Q53", "Dell Inc.", "0W23H8"}));

  const auto cpus = parseCPUInfo();
  ASSERT_TRUE(cpus.ok()) << cpus.error().message;
  ASSERT_EQ(cpus->size(), 2u);
  EXPECT_EQ((*cpus)[1].LogicalCores, 24);

  const auto rams = parseRAMInfo();
  ASSERT_TRUE(rams.ok()) << rams.error().message;
  ASSERT_EQ(rams->size(), 2u);
  EXPECT_EQ((*rams)[1].Serial, "0F3B77D2");

  const auto disks = parseDisk();
  ASSERT_TRUE(disks.ok()) << disks.error().message;
  EXPECT_EQ(disks->size(), 5u);

  EXPECT_EQ(fake.calls("dmidecode"), "-t chassis\n-t baseboard\n-t processor\n-t memory\n");
  EXPECT_EQ(fake.calls("lsblk"), "-O -J\n");
}

TEST(HardwareProbes, AProgramThatFailsFailsItsProbe) {
  // As on a host with a firmware table, whatever this machine has.
  ProbeLimits withTable;
  withTable.dmiSources = {TARVELO_SOURCE_DIR};
  {
    testkit::FakePath empty(false);  // neither program anywhere on PATH
    const auto identity = parseSerialVendorModel();
    ASSERT_FALSE(identity.status.ok());
    EXPECT_EQ(identity.status.error().message,
              "exec: \"dmidecode\": executable file not found in $PATH");
    EXPECT_EQ(identity.identity, MachineIdentity{});
    EXPECT_FALSE(parseCPUInfo().ok());
    EXPECT_FALSE(parseRAMInfo().ok());
    const auto disks = parseDisk();
    ASSERT_FALSE(disks.ok());
    EXPECT_EQ(disks.error().message, "exec: \"lsblk\": executable file not found in $PATH");
  }
  {
    // Not root: dmidecode prints what it could and exits 1; nothing of it is
    // used, and the end of the output (the complaint) is kept as the cause.
    testkit::FakePath fake;
    fake.add("dmidecode",
             "cat '" + fixturePath("dmidecode_3.4_memory_laptop.txt") +
                 "'\necho '/sys/firmware/dmi/tables/DMI: Permission denied' >&2\nexit 1");
    const auto rams = parseRAMInfo(withTable);
    ASSERT_FALSE(rams.ok());
    EXPECT_EQ(rams.error().message, "exit status 1");
    EXPECT_LE(rams.error().cause.size(), 1024u);
    EXPECT_GT(rams.error().cause.size(), 512u);
    EXPECT_TRUE(rams.error().cause.ends_with("DMI: Permission denied")) << rams.error().cause;
  }
  {
    // The chassis was read when the baseboard run failed: both come back.
    testkit::FakePath fake;
    fake.add("dmidecode", "[ \"$2\" = chassis ] && exec cat '" +
                              fixturePath("dmidecode_3.4_chassis_rack.txt") + "'\nexit 3");
    const auto identity = parseSerialVendorModel(withTable);
    ASSERT_FALSE(identity.status.ok());
    EXPECT_EQ(identity.status.error().message, "exit status 3");
    EXPECT_EQ(identity.identity, (MachineIdentity{"7XK4Q53", "Dell Inc.", ""}));
  }
  {
    // A warning on standard error lands before the JSON and spoils it.
    testkit::FakePath fake;
    fake.add("lsblk", "echo 'lsblk: sdz: failed to get device path' >&2\ncat '" +
                          fixturePath("lsblk_2.37_workstation.json") + "'");
    const auto disks = parseDisk();
    ASSERT_FALSE(disks.ok());
    EXPECT_EQ(disks.error().message, "decoding lsblk output: not JSON");
  }
}

TEST(HardwareProbes, AHostWithoutAFirmwareTableHasNoRecordsRatherThanAFailure) {
  testkit::FakePath fake;
  // What dmidecode 3.4 does in a container: no /sys/firmware/dmi, no /dev/mem.
  fake.add("dmidecode",
           "echo '# dmidecode 3.4'\necho 'Scanning /dev/mem for entry point.'\n"
           "echo '/dev/mem: No such file or directory' >&2\nexit 1");
  ProbeLimits noTable;
  noTable.dmiSources = {"/nonexistent/DMI", "/nonexistent/mem"};

  const auto identity = parseSerialVendorModel(noTable);
  EXPECT_TRUE(identity.status.ok());
  EXPECT_EQ(identity.identity, MachineIdentity{});
  const auto cpus = parseCPUInfo(noTable);
  ASSERT_TRUE(cpus.ok());
  EXPECT_TRUE(cpus->empty());
  const auto rams = parseRAMInfo(noTable);
  ASSERT_TRUE(rams.ok());
  EXPECT_TRUE(rams->empty());

  // A dmidecode that is missing, or that is killed at its time limit, still
  // fails: only a program that ran and found nothing to read is excused.
  testkit::FakePath none(false);
  const auto missing = parseCPUInfo(noTable);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "exec: \"dmidecode\": executable file not found in $PATH");
}

TEST(HardwareProbes, AStalledProgramIsKilledAtTheTimeLimit) {
  testkit::FakePath fake;
  // The program and a child it left behind both hold the output open.
  fake.add("dmidecode", "sleep 600 &\nexec sleep 600");
  fake.add("lsblk", "while :; do :; done");
  ProbeLimits limits;
  limits.timeout = 300ms;

  const auto start = std::chrono::steady_clock::now();
  const auto cpus = parseCPUInfo(limits);
  const auto disks = parseDisk(limits);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(cpus.ok());
  EXPECT_EQ(cpus.error().message, "timed out after 300ms");
  EXPECT_EQ(cpus.error().cause, "signal: killed");
  ASSERT_FALSE(disks.ok());
  EXPECT_EQ(disks.error().message, "timed out after 300ms");
  EXPECT_LT(elapsed, 10s);
}

TEST(HardwareProbes, OutputPastTheCapFailsRatherThanReadingACutTable) {
  testkit::FakePath fake;
  fake.add("dmidecode", "cat '" + fixturePath("dmidecode_3.3_memory_server_16_slots.txt") + "'");
  ProbeLimits limits;
  limits.outputLimit = 4096;
  const auto rams = parseRAMInfo(limits);
  ASSERT_FALSE(rams.ok());
  EXPECT_EQ(rams.error().message, "output larger than 4096 bytes");

  limits.outputLimit = 1 << 20;
  const auto whole = parseRAMInfo(limits);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->size(), 12u);
}

}  // namespace
