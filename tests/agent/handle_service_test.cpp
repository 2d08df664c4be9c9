// Every row of the command table against a fake systemctl on PATH and a
// unit directory in a temp dir.

#include <gtest/gtest.h>

#include <cstdio>

#include "agent/service.h"
#include "agent/service_definition.h"
#include "platform/service/service_manager.h"
#include "testkit/fake_path.h"
#include "testkit/temp_dir.h"

namespace {

struct Fake {
  const char* active;  // what "is-active" prints
  bool listed;         // whether "list-unit-files" names the unit
  bool failStart = false, failStop = false, failRestart = false, failEnable = false;
  bool failDisable = false;
};

std::string systemctlScript(const Fake& f) {
  auto failIf = [](bool fail, const char* verb) {
    return fail ? std::string("echo 'Job for agent.service failed (") + verb + ")' >&2; exit 1"
                : std::string("exit 0");
  };
  return std::string("echo \"$*\" >> \"$LOG\"\ncase \"$1\" in\n") + "is-active) echo '" + f.active +
         "'; exit 3;;\n" + "list-unit-files) " +
         (f.listed ? "echo 'agent.service enabled enabled'" : "echo '0 unit files listed.'") +
         ";;\n" + "start) " + failIf(f.failStart, "start") + ";;\n" + "stop) " +
         failIf(f.failStop, "stop") + ";;\n" + "restart) " + failIf(f.failRestart, "restart") +
         ";;\n" + "enable) " + failIf(f.failEnable, "enable") + ";;\n" + "disable) " +
         failIf(f.failDisable, "disable") + ";;\nesac\nexit 0";
}

struct Outcome {
  int code;
  std::string out;
  std::string calls;
};

Outcome handle(const std::string& mode, const Fake& fake, testkit::TempDir& units,
               bool unitExists = false, int updateCode = 0) {
  testkit::FakePath path;
  path.add("systemctl", systemctlScript(fake));
  if (unitExists) units.write("agent.service", "[Unit]\n");
  platform::ServicePaths paths;
  paths.systemdUnitDir = units.str();
  auto def = agent::agentServiceDefinition("agent");
  def.executable = "/opt/agent/agent";
  auto svc = platform::createServiceManager(platform::InitSystem::Systemd, def, paths);
  EXPECT_TRUE(svc.ok());
  std::FILE* out = std::tmpfile();
  auto code = agent::handleServiceMode(
      mode, **svc, out, [&] { return updateCode; }, units.str());
  std::rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  std::fclose(out);
  return {code.value_or(-1), text, path.calls("systemctl")};
}

}  // namespace

TEST(HandleService, EveryRowOfTheTable) {
  const Fake running{"active", true};
  const Fake activating{"activating", true};
  const Fake stopped{"inactive", true};
  const Fake absent{"inactive", false};
  const Fake failed{"failed", true};
  auto failing = [](Fake f, bool Fake::*field) {
    f.*field = true;
    return f;
  };
  struct Case {
    const char* name;
    const char* mode;
    Fake fake;
    int code;
    std::string out;
  } cases[] = {
      {"stop running", "stop", running, 0, "agent stopped successfully\n"},
      {"stop running fails", "stop", failing(running, &Fake::failStop), 1,
       "Stopping agent failed\n"},
      {"stop stopped", "stop", stopped, 0, "Service agent already stop, nothing to do.\n"},
      {"stop absent", "stop", absent, 0,
       "Service agent isn't present, nothing to do.\n"
       "For installing agent please run with '-mode install'\n"},
      {"start running", "start", activating, 0, "Service agent already running, nothing to do\n"},
      {"start stopped", "start", stopped, 0,
       "Starting service agent ...\nagent started succesfully\n"},
      {"start fails", "start", failing(absent, &Fake::failStart), 1,
       "Starting service agent ...\nJob for agent.service failed (start)\n"},
      {"status running", "status", running, 0, "Service 'agent' en cours d'execution\n"},
      {"status stopped", "status", stopped, 0, "Service 'agent' stoppé\n"},
      {"status unknown", "status", failed, 0,
       "Impossible de récupérer le status du service 'agent'\n"},
      {"install running", "install", running, 0,
       "agent already installed and running, nothing to do\n"},
      {"install stopped", "install", stopped, 0,
       "agent already installed but stopped\nStarting service agent ...\n"
       "agent started succesfully\n"},
      {"restart", "restart", absent, 0,
       "Restarting service agent ...\nagent restarted successfully\n"},
      {"restart fails", "restart", failing(running, &Fake::failRestart), 1,
       "Restarting service agent ...\nJob for agent.service failed (restart)\n"},
      {"version", "version", running, 0, "v1.6.1\n"},
      {"uninstall running", "uninstall", running, 0,
       "Stopping service agent\nagent stopped succesfully\nUninstalling agent ...\n"
       "agent uninstalled successfully\n"},
      {"uninstall running stop fails", "uninstall", failing(running, &Fake::failStop), 1,
       "Stopping service agent\nJob for agent.service failed (stop)\n"},
      {"uninstall stopped", "uninstall", stopped, 0,
       "agent already stopped, uninstalling...\nagent uninstalled successfully\n"},
      {"other word prints the empty option summary", "whatever", running, 0, ""},
  };
  for (const auto& c : cases) {
    testkit::TempDir units;
    Outcome o = handle(c.mode, c.fake, units, /*unitExists=*/true);
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
  }
}

TEST(HandleService, RestartDoesNotAskForTheStatus) {
  testkit::TempDir units;
  Outcome o = handle("restart", Fake{"active", true}, units);
  EXPECT_EQ(o.calls, "restart agent.service\n");
}

// The repair reads the unit the install wrote, in the unit directory given,
// and has systemd reload it (a second daemon-reload, after the install's own)
// before the service is started from it.
TEST(HandleService, InstallAbsentServiceInstallsRepairsAndStarts) {
  testkit::TempDir units;
  Outcome o = handle("install", Fake{"inactive", false}, units);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            "Service is not installed, installing agent ...\nagent installed succesfully\n"
            "Starting service agent ...\nagent started succesfully\n");
  EXPECT_EQ(o.calls,
            "is-active agent.service\n"
            "list-unit-files -t service agent.service\n"
            "enable agent.service\n"
            "daemon-reload\n"
            "daemon-reload\n"
            "start agent.service\n");
  const std::string unit = testkit::readFile(units / "agent.service");
  EXPECT_NE(unit.find("\nExecStart=/opt/agent/agent \"standalone\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find("WorkingDirectory=temp"), std::string::npos) << unit;
}

TEST(HandleService, InstallOnAFailedUnitIsRefusedBecauseTheUnitExists) {
  testkit::TempDir units;
  Outcome o = handle("install", Fake{"failed", true}, units, /*unitExists=*/true);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "Service is not installed, installing agent ...\nInit already exists: " +
                       (units / "agent.service").string() + "\nInstall agent aborted\n");
}

TEST(HandleService, InstallThatCannotStartSaysSo) {
  testkit::TempDir units;
  Fake f{"inactive", false};
  f.failStart = true;
  Outcome o = handle("install", f, units);
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(
      o.out.ends_with("Starting service agent ...\nJob for agent.service failed (start)\n"
                      "Failed to start agent\n"))
      << o.out;
}

TEST(HandleService, UpdateReturnsTheUpdateCommandsCodeAndStandaloneReturns) {
  testkit::TempDir units;
  EXPECT_EQ(handle("update", Fake{"active", true}, units, false, 3).code, 3);
  EXPECT_EQ(handle("standalone", Fake{"active", true}, units).code, -1);
}

TEST(ServiceDefinitionTest, AgentDefinitionCarriesTheOptionMap) {
  const platform::ServiceDefinition def = agent::agentServiceDefinition("agent");
  EXPECT_EQ(def.name, "agent");
  EXPECT_EQ(def.displayName, "agent");
  EXPECT_EQ(def.description, "agent's inventory agent");
  EXPECT_EQ(def.arguments, std::vector<std::string>{"standalone"});
  const platform::ServiceOptions want = {
      {"Interactive", true},
      {"RunAtLoad", true},
      {"StartType", std::string("automatic")},
      {"OnFailure", std::string("restart")},
      {"OnFailureDelayDuration", std::string("1m")},
      {"OnFailureResetPeriod", std::int64_t{10}},
  };
  EXPECT_EQ(def.options, want);
}
