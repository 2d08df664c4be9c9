#include "agent/flags.h"

#include <gtest/gtest.h>

#include "agent/startup.h"
#include "events/command.h"
#include "expected_usage.h"

using agent::decideFlags;
using agent::usageText;

TEST(Flags, UsageTextIsTheCommandSummary) { EXPECT_EQ(usageText(), agent_test::kUsage); }

TEST(Flags, Decisions) {
  const std::string usage = std::string(agent_test::kUsage) + "\n";
  const std::string usageOf = "Usage of ./agent:\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string mode, path;
    int exit;  // -1: no exit
    std::string out, err;
  } cases[] = {
      {"no argument", {}, "install", "", -1, "", ""},
      {"one word", {"status"}, "status", "", -1, "", ""},
      {"update alone", {"update"}, "update", "", -1, "", ""},
      {"update with path",
       {"update", "/opt/agent/agent"},
       "update",
       "/opt/agent/agent",
       -1,
       "",
       ""},
      {"lone dash is a word", {"-"}, "-", "", 1, "unknow command : -\n" + usage, ""},
      {"double dash consumed", {"--", "version"}, "version", "", -1, "", ""},
      {"three words",
       {"update", "/opt/agent/agent", "extra"},
       "",
       "",
       1,
       "only (1) one argument needed, you provide: [update /opt/agent/agent extra]\n" + usage,
       ""},
      {"two words not update",
       {"install", "now"},
       "",
       "",
       1,
       "only (1) one argument needed, you provide: [install now]\n" + usage,
       ""},
      {"help word", {"help"}, "help", "", 0, usage, ""},
      {"capital I", {"Install"}, "Install", "", 1, "unknow command : Install\n" + usage, ""},
      {"-h", {"-h"}, "", "", 0, "", usageOf},
      {"--help", {"--help"}, "", "", 0, "", usageOf},
      {"-help=1", {"-help=1"}, "", "", 0, "", usageOf},
      {"-mode install",
       {"-mode", "install"},
       "",
       "",
       2,
       "",
       "flag provided but not defined: -mode\n" + usageOf},
      {"--x=1",
       {"--x=1", "install"},
       "",
       "",
       2,
       "",
       "flag provided but not defined: -x\n" + usageOf},
      {"three dashes", {"---x"}, "", "", 2, "", "bad flag syntax: ---x\n" + usageOf},
      {"dash equals", {"-=x"}, "", "", 2, "", "bad flag syntax: -=x\n" + usageOf},
      {"option after the word is a word",
       {"status", "-h"},
       "",
       "",
       1,
       "only (1) one argument needed, you provide: [status -h]\n" + usage,
       ""},
  };
  for (const auto& c : cases) {
    auto d = decideFlags(c.args, "./agent");
    EXPECT_EQ(d.exitCode.value_or(-1), c.exit) << c.name;
    if (c.exit < 0 || c.exit == 1) {
      EXPECT_EQ(d.mode, c.mode) << c.name;
    }
    EXPECT_EQ(d.path, c.path) << c.name;
    EXPECT_EQ(d.stdoutText, c.out) << c.name;
    EXPECT_EQ(d.stderrText, c.err) << c.name;
  }
}

TEST(TaskTimeoutSetting, AppliesAPositiveDurationAndWarnsOtherwise) {
  struct Case {
    const char* value;
    bool warns;
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, false, std::chrono::minutes(15)}, {"", false, std::chrono::minutes(15)},
      {"1h30m", false, std::chrono::minutes(90)}, {"90s", false, std::chrono::seconds(90)},
      {"soon", true, std::chrono::minutes(15)},   {"0s", true, std::chrono::minutes(15)},
      {"-5m", true, std::chrono::minutes(15)},
  };
  for (const auto& c : cases) {
    events::CommandLimits limits;
    const auto warning = agent::applyTaskTimeout(c.value, limits);
    EXPECT_EQ(warning.has_value(), c.warns) << (c.value ? c.value : "null");
    if (warning) {
      EXPECT_EQ(*warning, std::string("[WEBSOCKET] ignoring TARVELO_TASK_TIMEOUT='") + c.value +
                              "': not a positive duration such as 15m or 1h; tasks keep their "
                              "15m0s limit");
    }
    EXPECT_EQ(limits.timeout, c.want) << (c.value ? c.value : "null");
  }
}
