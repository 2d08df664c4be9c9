#include "inventory/hardware_dmi.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "fixtures.h"

using namespace inventory;

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

TEST(DmiMemory, FixturesFromEachDmidecodeGeneration) {
  struct Case {
    const char* file;
    std::vector<RAM> want;
  } cases[] = {
      // Two modules of one maker with empty slots between them: each module
      // keeps its own maker, and "Volatile Size"/"Configured Memory Speed"
      // lines add nothing.
      {"dmidecode_3.4_memory_laptop.txt",
       {{"Samsung", "M471A2K43EB1-CWE", "41A2C3F1", 3200, 16 * kGiB},
        {"Samsung", "M471A1K43DB1-CWE", "0F3B77D2", 3200, 8 * kGiB}}},
      {"dmidecode_2.12_memory_desktop.txt",
       {{"Kingston", "99U5471-012.A00LF", "6C2A1B44", 1333, 4 * kGiB},
        {"Kingston", "99U5471-012.A00LF", "6D2A1B90", 1333, 4 * kGiB},
        {"1315", "CT25664BA1339.M8FMR", "00000000", 1333, 2 * kGiB}}},
      {"dmidecode_3.0_memory_kvm.txt", {{"QEMU", "Not Specified", "Not Specified", 0, 16 * kGiB}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readMemoryDevices(fixtureText(c.file)), c.want) << c.file;
  }
}

TEST(DmiMemory, ManyModulesOfTwoMakersKeepTheirOrderAndMakers) {
  const auto rams = readMemoryDevices(fixtureText("dmidecode_3.3_memory_server_16_slots.txt"));
  ASSERT_EQ(rams.size(), 12u);
  for (size_t i = 0; i < rams.size(); ++i) {
    // Slots 0-5 and 8-13 are populated: Micron on the first socket, Hynix on
    // the second.
    const int slot = i < 6 ? int(i) : int(i) + 2;
    char serial[16];
    std::snprintf(serial, sizeof serial, "%08X", 0x2A6F0000 + slot);
    EXPECT_EQ(rams[i].Vendor, i < 6 ? "Micron" : "Hynix") << i;
    EXPECT_EQ(rams[i].Model, i < 6 ? "36ASF4G72PZ-2G9E2" : "HMA84GR7CJR4N-WM") << i;
    EXPECT_EQ(rams[i].Serial, serial) << i;
    EXPECT_EQ(rams[i].Frequency, 2933) << i;
    EXPECT_EQ(rams[i].Capacity, 32 * kGiB) << i;
  }
}

TEST(DmiMemory, EachModuleTakesOnlyItsOwnRecordsValues) {
  // The first module has no "Manufacturer" and no "Speed" line, the second
  // has both. Read line by line, the second module's values would slide onto
  // the first; read by record, the first keeps empty values.
  const std::string table =
      "Handle 0x0011, DMI type 17, 40 bytes\n"
      "Memory Device\n"
      "\tSize: 4096 MB\n"
      "\tSerial Number: AAAA\n"
      "\tPart Number: FIRST\n"
      "\n"
      "Handle 0x0012, DMI type 17, 40 bytes\n"
      "Memory Device\n"
      "\tSize: 8 GB\n"
      "\tSpeed: 2666 MT/s\n"
      "\tManufacturer: Samsung\n"
      "\tSerial Number: BBBB\n"
      "\tPart Number: SECOND\n"
      "\n";
  const std::vector<RAM> want = {{"", "FIRST", "AAAA", 0, 4 * kGiB},
                                 {"Samsung", "SECOND", "BBBB", 2666, 8 * kGiB}};
  EXPECT_EQ(readMemoryDevices(table), want);
}

TEST(DmiProcessors, FixturesFromEachDmidecodeGeneration) {
  struct Case {
    const char* file;
    std::vector<CPU> want;
  } cases[] = {
      {"dmidecode_3.4_processor_two_sockets.txt",
       {{"Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz", 2100, 16, 32},
        {"Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz", 2100, 16, 24}}},
      // Core Count alone: the threads take its value; Unknown speed is 0.
      {"dmidecode_3.0_processor_kvm.txt",
       {{"pc-i440fx-2.11", 2000, 4, 4}, {"pc-i440fx-2.11", 0, 4, 4}}},
      // No counts at all: one core, one thread; the handle's type comes on
      // the next line in this old layout.
      {"dmidecode_2.7_processor_no_counts.txt",
       {{"Intel(R) Pentium(R) 4 CPU 2.80GHz", 2800, 1, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readProcessors(fixtureText(c.file)), c.want) << c.file;
  }
}

TEST(DmiProcessors, CountsAreFilledInPerRecord) {
  // Socket 1 has both counts, socket 2 only a thread count, socket 3 none:
  // each is completed from its own record, never from a neighbour's.
  const std::string table =
      "Handle 0x0040, DMI type 4, 48 bytes\nProcessor Information\n"
      "\tVersion: A\n\tCurrent Speed: 3600 MHz\n\tCore Count: 8\n\tThread Count: 16\n\n"
      "Handle 0x0041, DMI type 4, 48 bytes\nProcessor Information\n"
      "\tVersion: B\n\tThread Count: 6\n\n"
      "Handle 0x0042, DMI type 4, 48 bytes\nProcessor Information\n"
      "\tCurrent Speed: 1200 MHz\n\n";
  const std::vector<CPU> want = {{"A", 3600, 8, 16}, {"B", 0, 6, 6}, {"", 1200, 1, 1}};
  EXPECT_EQ(readProcessors(table), want);
}

TEST(DmiIdentity, ChassisAndBaseboardFixtures) {
  struct Case {
    const char* chassis;
    const char* baseboard;
    MachineIdentity want;
  } cases[] = {
      {"dmidecode_3.4_chassis_rack.txt",
       "dmidecode_3.4_baseboard_rack.txt",
       {"7XK4Q53", "Dell Inc.", "0W23H8"}},
      // The guest has no type 2 record: the model stays empty.
      {"dmidecode_2.12_chassis_kvm.txt",
       "dmidecode_2.12_baseboard_kvm.txt",
       {"Not Specified", "QEMU", ""}},
  };
  for (const auto& c : cases) {
    MachineIdentity got;
    readChassis(fixtureText(c.chassis), got);
    readBaseboard(fixtureText(c.baseboard), got);
    EXPECT_EQ(got, c.want) << c.chassis;
  }
}

TEST(DmiIdentity, OnlyExactKeysOfTheRightTypeAndLaterRecordsWin) {
  // "Serial Number" inside a type 2 record, "Contained Elements" lines and a
  // "SKU Number" must not feed the chassis; a second chassis replaces the
  // first's values but not a value it lacks.
  const std::string chassis =
      "Handle 0x0200, DMI type 2, 8 bytes\nBase Board Information\n"
      "\tManufacturer: Board Maker\n\tSerial Number: BOARD\n\n"
      "Handle 0x0300, DMI type 3, 22 bytes\nChassis Information\n"
      "\tManufacturer: First\n\tSerial Number: S1\n\tSKU Number: Serial Number: no\n\n"
      "Handle 0x0301, DMI type 3, 22 bytes\nChassis Information\n"
      "\tSerial Number: S2:with:colons\n\n";
  MachineIdentity got;
  readChassis(chassis, got);
  EXPECT_EQ(got.Serial, "S2:with:colons");
  EXPECT_EQ(got.Vendor, "First");
}

TEST(DmiRecords, KeysValuesAndTypes) {
  const std::string text =
      "# dmidecode 3.4\nSMBIOS 3.3.0 present.\nVersion: banner text is no record\n\n"
      "Handle 0x0001, DMI type 4, 48 bytes\nProcessor Information\n"
      "\tVersion:   spaced   \n\tFlags:\n\t\tFPU (Floating-point unit on-chip)\n"
      "\tEmpty:\n\tID: 54 06 05 00\n\n"
      "Handle 0x0002, DMI type 40, 4 bytes\nAdditional Information\n\tVersion: other type\n\n"
      "Handle 0x0003\n\tDMI type 4, 35 bytes.\n\tProcessor Information\n\t\tVersion: old layout\n";
  const auto records = readDmiRecords(text, 4);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text("Version"), "spaced");
  EXPECT_EQ(records[0].text("Flags"), "");
  EXPECT_TRUE(records[0].find("Empty").has_value());
  EXPECT_FALSE(records[0].find("Missing").has_value());
  EXPECT_FALSE(records[0].find("version").has_value());
  EXPECT_EQ(records[0].text("ID"), "54 06 05 00");
  EXPECT_EQ(records[1].text("Version"), "old layout");
  EXPECT_TRUE(readDmiRecords(text, 17).empty());
}

// Whatever arrives on dmidecode's output, the readers return records or
// none; they never crash or throw.
TEST(DmiReaders, BadInputGivesNoRecordsOrWhatWasWhole) {
  const std::string laptop = fixtureText("dmidecode_3.4_memory_laptop.txt");
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131 + 7) % 256));
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no table", "# dmidecode 3.4\n# No SMBIOS nor DMI entry point found, sorry.\n"},
      {"binary", binary},
      {"binary after a handle", "Handle 0x0001, DMI type 17, 40 bytes\n" + binary},
      {"handle without type", "Handle 0x0001\n\tSize: 8 GB\n"},
      {"type that is no number", "Handle 0x0001, DMI type x, 4 bytes\n\tSize: 8 GB\n"},
      {"only colons", "Handle 0x0001, DMI type 17, 40 bytes\n:\n::\n: :\n"},
      {"no final newline", "Handle 0x0001, DMI type 17, 40 bytes\n\tSize: 8 GB"},
      {"carriage returns", "Handle 0x0001, DMI type 17, 40 bytes\r\n\tSize: 8 GB\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_NO_THROW({
      (void)readMemoryDevices(c.text);
      (void)readProcessors(c.text);
      MachineIdentity id;
      readChassis(c.text, id);
      readBaseboard(c.text, id);
    }) << c.name;
  }
  EXPECT_EQ(readMemoryDevices("Handle 0x0001, DMI type 17, 40 bytes\n\tSize: 8 GB").size(), 1u);
  EXPECT_EQ(readMemoryDevices("Handle 0x0001, DMI type 17, 40 bytes\r\n\tSize: 8 GB\r\n").size(),
            1u);

  // Cut in the middle of the second module's record: the first module is
  // whole, the second has its size and nothing after the cut.
  const auto cut = laptop.find("Serial Number: 0F3B");
  ASSERT_NE(cut, std::string::npos);
  const auto rams = readMemoryDevices(laptop.substr(0, cut));
  ASSERT_EQ(rams.size(), 2u);
  EXPECT_EQ(rams[0].Serial, "41A2C3F1");
  EXPECT_EQ(rams[1].Capacity, 8 * kGiB);
  EXPECT_EQ(rams[1].Serial, "");
}

TEST(DmiReaders, EnormousOutputIsReadWithoutTrouble) {
  // About 20 MB: many copies of a server table, and one line of 20 MB.
  const std::string server = fixtureText("dmidecode_3.3_memory_server_16_slots.txt");
  std::string big;
  while (big.size() < 20u << 20) big += server;
  const size_t copies = big.size() / server.size();
  EXPECT_EQ(readMemoryDevices(big).size(), 12 * copies);

  const std::string line =
      "Handle 0x0001, DMI type 4, 48 bytes\n\tVersion: " + std::string(20u << 20, 'x') + "\n";
  const auto cpus = readProcessors(line);
  ASSERT_EQ(cpus.size(), 1u);
  EXPECT_EQ(cpus[0].Model.size(), 20u << 20);
}

}  // namespace
