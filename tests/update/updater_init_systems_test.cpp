// The updater's stop, replacement and start on each init system the agent
// installs itself on, with the init system's programs faked first on PATH
// and its directories in a temp dir: systemd through systemctl, the others
// through the same service manager `install` used.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"
#include "testkit/fake_path.h"
#include "testkit/log_recorder.h"
#include "testkit/service_definition.h"
#include "testkit/temp_dir.h"
#include "update/service_control.h"
#include "update/update_command.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using platform::InitSystem;

namespace {

struct Host {
  const char* label;
  InitSystem system;
  // The program that receives the service's commands and where its verb is
  // among its arguments.
  const char* program;
  const char* verbArg;
  // What it records for a stop and a start of service "agent".
  const char* stopCall;
  const char* startCall;
};

const Host kHosts[] = {
    {"systemd", InitSystem::Systemd, "systemctl", "$1", "stop agent.service",
     "start agent.service"},
    {"Upstart", InitSystem::Upstart, "initctl", "$1", "stop agent", "start agent"},
    {"OpenRC", InitSystem::OpenRC, "rc-service", "$2", "agent stop", "agent start"},
    // The init script is the program; it lives in the init script directory,
    // which the test points at the fake programs' directory.
    {"System V", InitSystem::SysV, "agent", "$1", "stop", "start"},
};

// A host of the given kind: the directories and files detection looks at,
// and the init system's program on PATH. Its "start" exits with each of
// `startExits` in turn (the last one repeats) and says why on standard error.
class FakeHost {
 public:
  FakeHost(const Host& host, std::vector<int> startExits) : host_(host) {
    paths_.systemdUnitDir = (dir_ / "systemd-units").string();
    paths_.systemdRunDir = (dir_ / "run-systemd").string();
    paths_.procRoot = (dir_ / "proc").string();
    paths_.initctl = (dir_ / "sbin-initctl").string();
    paths_.upstartJobDir = (dir_ / "init").string();
    paths_.openrcRunDir = (dir_ / "run-openrc").string();
    paths_.initScriptDir = (fake_.dir() / "bin").string();
    paths_.pidDir = (dir_ / "run").string();
    switch (host.system) {
      case InitSystem::Systemd: fs::create_directories(paths_.systemdRunDir); break;
      case InitSystem::Upstart:
        dir_.write("sbin-initctl", "#!/bin/sh\necho 'initctl (upstart 1.12.1)'\n",
                   fs::perms::owner_all);
        break;
      case InitSystem::OpenRC: fs::create_directories(paths_.openrcRunDir); break;
      case InitSystem::SysV: break;
    }
    std::string starts;
    for (int code : startExits) starts += " " + std::to_string(code);
    fake_.add(host.program, std::string("echo \"$*\" >> \"$LOG\"\n") + "verb=" + host.verbArg +
                                "\n"
                                "[ \"$verb\" = start ] || exit 0\n"
                                "n=$(grep -c start \"$LOG\")\n"
                                "set --" +
                                starts +
                                "\n"
                                "while [ $n -gt 1 ] && [ $# -gt 1 ]; do shift; n=$((n - 1)); done\n"
                                "[ $1 = 0 ] && exit 0\n"
                                "echo \"agent refused to start\" >&2; exit $1\n");
  }

  const platform::ServicePaths& paths() const { return paths_; }
  std::string calls() const { return fake_.calls(host_.program); }
  std::string expected(std::initializer_list<const char*> verbs) const {
    std::string text;
    for (const char* v : verbs) {
      text += std::string(v) == "stop" ? host_.stopCall : host_.startCall;
      text += "\n";
    }
    return text;
  }

 private:
  Host host_;
  testkit::TempDir dir_;
  testkit::FakePath fake_;
  platform::ServicePaths paths_;
};

class UpdaterOnEachInitSystem : public ::testing::TestWithParam<Host> {
 protected:
  void SetUp() override {
    // The override would hide which init system the host shows.
    ::unsetenv(update::kInitSystemVariable);
    oldExec = agentDir.write("agent", "old version\n", fs::perms::owner_all).string();
    selfExec = agentDir.write("old.temp", "new version\n", fs::perms::owner_all).string();
  }

  testkit::TempDir agentDir;
  std::string oldExec, selfExec;
  testkit::LogRecorder log;
};

std::string hostName(const ::testing::TestParamInfo<Host>& info) {
  std::string name;
  for (const char* c = info.param.label; *c != '\0'; ++c) {
    if (*c != ' ') name += *c;
  }
  return name;
}

}  // namespace

TEST_P(UpdaterOnEachInitSystem, DetectsTheInitSystemItIsGiven) {
  FakeHost host(GetParam(), {0});
  EXPECT_EQ(update::updaterInitSystem(host.paths()), GetParam().system);
}

TEST_P(UpdaterOnEachInitSystem, StopsReplacesAndStartsThroughThatInitSystem) {
  FakeHost host(GetParam(), {0});
  EXPECT_EQ(
      update::runUpdateCommand(oldExec, selfExec, testkit::serviceDefinition, log, host.paths()),
      update::kUpdateDone);
  EXPECT_EQ(log.copy(), (Lines{"I [UDPATER]  SUCCESS !!! \nupdated sucessfully"}));
  EXPECT_EQ(host.calls(), host.expected({"stop", "start"}));
  EXPECT_EQ(testkit::readFile(oldExec), "new version\n");
  EXPECT_FALSE(fs::exists(update::previousExecutablePath(oldExec)));
}

TEST_P(UpdaterOnEachInitSystem, StartFailurePutsThePreviousVersionBackAndStartsIt) {
  FakeHost host(GetParam(), {1, 0});
  EXPECT_EQ(
      update::runUpdateCommand(oldExec, selfExec, testkit::serviceDefinition, log, host.paths()),
      update::kUpdateStartFailed);
  EXPECT_EQ(host.calls(), host.expected({"stop", "start", "start"}));
  EXPECT_EQ(testkit::readFile(oldExec), "old version\n");
  EXPECT_FALSE(fs::exists(update::previousExecutablePath(oldExec)));
  ASSERT_EQ(log.copy().size(), 3u);
  EXPECT_TRUE(log.copy()[0].starts_with("E ")) << log.copy()[0];
  // The reason the init system gave is in the entry, however it reports it.
  EXPECT_NE(log.copy()[0].find("agent refused to start"), std::string::npos) << log.copy()[0];
  EXPECT_EQ(log.copy()[2], std::string("I [UDPATER] previous version started again"));
}

TEST_P(UpdaterOnEachInitSystem, StopFailureLeavesTheExecutableAlone) {
  FakeHost host(GetParam(), {0});
  // A stop that fails; nothing is replaced and nothing started.
  testkit::FakePath failing;
  failing.add(GetParam().program, "echo \"$*\" >> \"$LOG\"; echo 'cannot stop agent' >&2; exit 1");
  platform::ServicePaths paths = host.paths();
  if (GetParam().system == InitSystem::SysV) paths.initScriptDir = (failing.dir() / "bin").string();
  EXPECT_EQ(update::runUpdateCommand(oldExec, selfExec, testkit::serviceDefinition, log, paths),
            update::kUpdateStopFailed);
  EXPECT_EQ(failing.calls(GetParam().program), host.expected({"stop"}));
  ASSERT_EQ(log.copy().size(), 1u);
  EXPECT_NE(log.copy()[0].find("cannot stop agent"), std::string::npos) << log.copy()[0];
  EXPECT_EQ(testkit::readFile(oldExec), "old version\n");
}

INSTANTIATE_TEST_SUITE_P(Hosts, UpdaterOnEachInitSystem, ::testing::ValuesIn(kHosts), hostName);

// Off systemd the service manager's error carries the init system's text and
// there is no separate output, so the entry is not printed twice.
TEST(UpdaterServiceControl, OtherInitSystemsGiveTheManagersTextAsTheError) {
  ::unsetenv(update::kInitSystemVariable);
  FakeHost host(kHosts[2], {3});
  const auto [output, err] = update::StartService(testkit::serviceDefinition(), host.paths());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message, "agent refused to start");
  EXPECT_EQ(output, "");
}

// A host whose process 1 does not show its init system can name it.
TEST(UpdaterServiceControl, TheVariableNamesTheInitSystem) {
  FakeHost openrc(kHosts[2], {0});
  const std::pair<const char*, InitSystem> named[] = {{"systemd", InitSystem::Systemd},
                                                      {"upstart", InitSystem::Upstart},
                                                      {"openrc", InitSystem::OpenRC},
                                                      {"sysv", InitSystem::SysV}};
  for (const auto& [value, system] : named) {
    ::setenv(update::kInitSystemVariable, value, 1);
    EXPECT_EQ(update::updaterInitSystem(openrc.paths()), system) << value;
  }
  // Anything else leaves it to detection.
  for (const char* value : {"", "Systemd", "launchd"}) {
    ::setenv(update::kInitSystemVariable, value, 1);
    EXPECT_EQ(update::updaterInitSystem(openrc.paths()), InitSystem::OpenRC) << value;
  }

  // Named, it is what the updater uses: systemctl on a host that shows OpenRC.
  testkit::FakePath fake;
  fake.addRecorder("systemctl");
  ::setenv(update::kInitSystemVariable, "systemd", 1);
  EXPECT_TRUE(update::StopService(testkit::serviceDefinition(), openrc.paths()).second.ok());
  ::unsetenv(update::kInitSystemVariable);
  EXPECT_EQ(fake.calls("systemctl"), "stop agent.service\n");
  EXPECT_EQ(openrc.calls(), "");
}
