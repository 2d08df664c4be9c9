#include "inventory/os_server_rule.h"

#include <gtest/gtest.h>

TEST(ServerRule, VersionWords) {
  struct Case {
    const char* version;
    bool server;
  } cases[] = {
      {"22.04.2 LTS (Jammy Jellyfish)", true},
      {"", true},
      {"39 (Workstation Edition)", false},
      {"39 (WORKSTATION)", false},
      {"5.2 (Desktop Edition)", false},
      {"deskTOP", false},
      {"work station", true},  // only the word written as one counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(inventory::versionIsServer(c.version), c.server);
  }
}

// The rule only raises the report's flag: a desktop version leaves it as
// the os-release scan set it.
TEST(ServerRule, RaisesTheFlagAndNeverLowersIt) {
  bool isServer = true;  // as the scan may leave it for a desktop
  inventory::applyServerRule("5.2 (Desktop Edition)", isServer);
  EXPECT_TRUE(isServer);

  isServer = false;
  inventory::applyServerRule("12 (bookworm)", isServer);
  EXPECT_TRUE(isServer);

  isServer = false;
  inventory::applyServerRule("39 (Workstation Edition)", isServer);
  EXPECT_FALSE(isServer);
}
