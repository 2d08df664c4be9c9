#include "inventory/hardware_lsblk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

using namespace inventory;

namespace {

TEST(Lsblk, FixturesGiveThePhysicalDisksOnly) {
  struct Case {
    const char* file;
    std::vector<Disk> want;
  } cases[] = {
      // Loop devices and the disk with a state but no model or serial are left
      // out; partitions (and the LVM volumes below one) are only counted.
      {"lsblk_2.37_workstation.json",
       {{"running", 500148941619, "Samsung SSD 860 EVO 500GB", "S3Z1NB0K812345X", 2},
        {"running", 1979120929996, "ST2000DM008-2FR102", "ZFL1ABCD", 1},
        {"running", 15354508083, "Cruzer Blade", "4C530001230418117152", 1},
        {"running", 1073741824, "DVD+-RW GH24NSD1", "K1EF8VK5514", 0},
        {"live", 1000190509056, "WDC WDS100T2B0C-00PXH0", "2108A1800123", 2}}},
      // A virtio disk has neither state nor serial.
      {"lsblk_2.38_virtio_vm.json", {}},
  };
  for (const auto& c : cases) {
    auto decoded = decodeLsblk(fixtureText(c.file));
    ASSERT_TRUE(decoded.ok()) << c.file << ": " << decoded.error().message;
    EXPECT_EQ(disksFrom(*decoded), c.want) << c.file;
  }
}

TEST(Lsblk, DecodesEveryTypedColumnAndTheTree) {
  auto decoded = decodeLsblk(fixtureText("lsblk_2.37_workstation.json"));
  ASSERT_TRUE(decoded.ok());
  const auto& devs = decoded->Blockdevices;
  ASSERT_EQ(devs.size(), 8u);
  const BlockDevice& nvme = devs[7];
  EXPECT_EQ(nvme.Name, "nvme0n1");
  EXPECT_EQ(nvme.MajMin, "259:0");
  EXPECT_EQ(nvme.Ra, 128);
  EXPECT_EQ(nvme.RqSize, 255);
  EXPECT_TRUE(nvme.Rand);
  EXPECT_FALSE(nvme.Rota);
  EXPECT_EQ(nvme.Mountpoints, std::vector<std::string>{""});  // [null]: mounted nowhere
  ASSERT_EQ(nvme.Children.size(), 2u);
  ASSERT_EQ(nvme.Children[1].Children.size(), 2u);
  EXPECT_EQ(nvme.Children[1].Children[1].Mountpoint, "[SWAP]");
  EXPECT_EQ(nvme.Children[1].Children[1].Pkname, "nvme0n1p2");
  EXPECT_TRUE(devs[6].Rm);  // the optical drive
  EXPECT_EQ(devs[0].Fstype, "squashfs");
}

TEST(Lsblk, OlderLsblkPrintingNumbersAsTextFailsTheDecoding) {
  auto decoded = decodeLsblk(fixtureText("lsblk_2.32_numbers_as_text.json"));
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message,
            "decoding lsblk output: blockdevices[0].ra is a string, not a 64-bit integer");
}

// One row per way a value can have the wrong JSON type or shape; each must
// come back as an error naming the field, never as a crash or a guess.
TEST(Lsblk, WrongTypesAreErrorsNamingTheField) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // the error message after "decoding lsblk output: "
  } cases[] = {
      {"text as number", R"({"blockdevices":[{"name":7}]})",
       "blockdevices[0].name is a number, not a string"},
      {"boolean as 0", R"({"blockdevices":[{"ro":0}]})",
       "blockdevices[0].ro is a number, not a boolean"},
      {"fraction as integer", R"({"blockdevices":[{"ra":1.5}]})",
       "blockdevices[0].ra is a number, not a 64-bit integer"},
      {"integer past 64 bits", R"({"blockdevices":[{"ra":18446744073709551615}]})",
       "blockdevices[0].ra is a number, not a 64-bit integer"},
      {"object as text", R"({"blockdevices":[{"state":{}}]})",
       "blockdevices[0].state is an object, not a string"},
      {"mountpoints not a list", R"({"blockdevices":[{"mountpoints":"/"}]})",
       "blockdevices[0].mountpoints is a string, not an array of strings"},
      {"mountpoint item a number", R"({"blockdevices":[{"mountpoints":["/",3]}]})",
       "blockdevices[0].mountpoints[1] is a number, not a string"},
      {"device a string", R"({"blockdevices":["sda"]})",
       "blockdevices[0] is a string, not a device object"},
      {"devices an object", R"({"blockdevices":{"name":"sda"}})",
       "blockdevices is an object, not an array of devices"},
      {"children a number", R"({"blockdevices":[{"children":2}]})",
       "blockdevices[0].children is a number, not an array of devices"},
      {"deep child wrong", R"({"blockdevices":[{"children":[{},{"children":[{"rota":"1"}]}]}]})",
       "blockdevices[0].children[1].children[0].rota is a string, not a boolean"},
      {"top level a list", R"([{"name":"sda"}])", "the output is an array, not an object"},
      {"top level a string", R"("sda")", "the output is a string, not an object"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeLsblk(c.json);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().message, std::string("decoding lsblk output: ") + c.want) << c.name;
  }
}

TEST(Lsblk, NullsUnknownKeysAndEmptyListsAreFine) {
  struct Case {
    const char* name;
    const char* json;
    size_t devices;
  } cases[] = {
      {"null document", "null", 0},
      {"no blockdevices key", R"({"other":1})", 0},
      {"null list", R"({"blockdevices":null})", 0},
      {"empty list", R"({"blockdevices":[]})", 0},
      {"null device", R"({"blockdevices":[null]})", 1},
      {"null fields", R"({"blockdevices":[{"name":null,"ra":null,"ro":null,"children":null}]})", 1},
      {"unknown keys of any type", R"({"blockdevices":[{"dax":false,"zone-nr":0,"x":[{}]}]})", 1},
      {"white space around", " \n {\"blockdevices\":[]}\n\n", 0},
  };
  for (const auto& c : cases) {
    auto decoded = decodeLsblk(c.json);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
    EXPECT_EQ(decoded->Blockdevices.size(), c.devices) << c.name;
  }
}

TEST(Lsblk, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::string serial;  // as lsblk printed it
    std::string want;
  } cases[] = {
      {"valid two-, three- and four-byte forms", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x92\xbe",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x92\xbe"},
      {"stray bytes",
       "AB\xff\xfe"
       "C",
       "AB\xef\xbf\xbd\xef\xbf\xbd"
       "C"},
      {"cut sequence", "A\xe2\x82", "A\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeLsblk(R"({"blockdevices":[{"state":"running","serial":")" + c.serial +
                               R"(","size":"1G"}]})");
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
    const auto disks = disksFrom(*decoded);
    ASSERT_EQ(disks.size(), 1u) << c.name;
    EXPECT_EQ(disks[0].Serial, c.want) << c.name;
  }
}

TEST(Lsblk, SelectionAndCapacityRules) {
  const std::string json = R"({"blockdevices":[
    {"name":"a","state":"running","model":"M","serial":null,"size":"1.8T"},
    {"name":"b","state":"running","model":null,"serial":"S","size":"512B"},
    {"name":"c","state":"running","model":null,"serial":null,"size":"1T"},
    {"name":"d","state":null,"model":"M","serial":"S","size":"1T"},
    {"name":"e","state":"live","model":"  padded  ","serial":"","size":"2G",
     "children":[{"name":"e1","children":[{"name":"e1a"}]},{"name":"e2"}]}]})";
  auto decoded = decodeLsblk(json);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  const std::vector<Disk> want = {{"running", 1979120929996, "M", "", 0},
                                  {"running", 0, "", "S", 0},
                                  {"live", 2LL << 30, "  padded  ", "", 2}};
  EXPECT_EQ(disksFrom(*decoded), want);
}

TEST(Lsblk, OutputThatIsNotADeviceListIsAnError) {
  const std::string workstation = fixtureText("lsblk_2.37_workstation.json");
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131 + 7) % 256));
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"warning before the JSON", "lsblk: dm-0: failed to get device path\n" + workstation},
      {"truncated", workstation.substr(0, workstation.size() / 2)},
      {"trailing text", workstation + "lsblk: done\n"},
      {"binary", binary},
      {"nested past the limit", std::string(10000, '[') + std::string(10000, ']')},
      {"children nested past the limit",
       [] {
         std::string s = "{\"blockdevices\":";
         for (int i = 0; i < 40; ++i) s += "[{\"children\":";
         s += "null";
         for (int i = 0; i < 40; ++i) s += "}]";
         return s + "}";
       }()},
      {"about 20 MB", "{\"blockdevices\":[{\"model\":\"" + std::string(20u << 20, 'x') + "\"}]}"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeLsblk(c.text);
    EXPECT_FALSE(decoded.ok()) << c.name;
  }
}

}  // namespace
