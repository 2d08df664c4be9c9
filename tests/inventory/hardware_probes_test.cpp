#include "inventory/hardware_probes.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "testkit/fake_path.h"

using namespace inventory;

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

// The chassis was read when the baseboard run failed: both come back.
TEST(HardwareProbes, AFailedBaseboardRunKeepsTheChassis) {
  HardwareProbeOptions withTable;
  withTable.dmiSources = {TARVELO_SOURCE_DIR};
  testkit::FakePath fake;
  fake.add("dmidecode", "[ \"$2\" = chassis ] && exec cat '" +
                            fixturePath("dmidecode_3.4_chassis_rack.txt") + "'\nexit 3");
  const auto identity = parseSerialVendorModel(withTable);
  ASSERT_FALSE(identity.status.ok());
  EXPECT_EQ(identity.status.error().message, "exit status 3");
  EXPECT_EQ(identity.identity, (MachineIdentity{"7XK4Q53", "Dell Inc.", ""}));
}

TEST(HardwareProbes, AHostWithoutAFirmwareTableHasNoRecordsRatherThanAFailure) {
  testkit::FakePath fake;
  // What dmidecode 3.4 does in a container: no /sys/firmware/dmi, no /dev/mem.
  fake.add("dmidecode",
           "echo '# dmidecode 3.4'\necho 'Scanning /dev/mem for entry point.'\n"
           "echo '/dev/mem: No such file or directory' >&2\nexit 1");
  HardwareProbeOptions noTable;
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

// Output that fills the cap exactly is not past it: the table is read whole
// (one byte more fails, see ProbeFailures).
TEST(HardwareProbes, ATableThatFillsTheOutputCapIsReadWhole) {
  const std::string table = fixtureText("dmidecode_3.3_memory_server_16_slots.txt");
  testkit::FakePath fake;
  fake.add("dmidecode", "cat '" + fixturePath("dmidecode_3.3_memory_server_16_slots.txt") + "'");
  HardwareProbeOptions options;
  options.limits.outputLimit = table.size();
  const auto whole = parseRAMInfo(options);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->size(), 12u);
}

}  // namespace
