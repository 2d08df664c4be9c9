/*
 * Checks how a service is named, validated, detected and then managed through systemd. A fixture
 * supplies a temp unit directory and a shell script named systemctl that logs its arguments, so a
 * test sets the script's answers, calls the manager and compares the reported result, the unit
 * file or the logged commands. The manager finds systemctl by name, so a FakePath made later in a
 * test takes over from the fixture's. The naming, validation and detection tests need no fixture
 * and call the free functions directly.
 */
#include "platform/service/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/service/service_manager_backends.h"
#include "testkit/fake_path.h"
#include "testkit/service_definition.h"
#include "testkit/temp_dir.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// A systemd host in a temp dir: the unit directory and a fake systemctl
// whose answers each test writes as the arms of a shell `case` on "$1".
class SystemdHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "units");
    paths.systemdUnitDir = (dir / "units").string();
    systemctl("");
  }

  // The arguments are logged before the case is reached, so a call that an arm ends with an error
  // is recorded too. With no arms, or none that match, the script falls through to exit 0.
  void systemctl(const std::string& arms) {
    fake.add("systemctl", "echo \"$*\" >> \"$LOG\"\ncase \"$1\" in\n" + arms + "\nesac\nexit 0");
  }

  // Names systemd outright, so the test does not depend on which init system runs the host.
  // Setting an executable keeps the test binary's own path out of the unit.
  std::unique_ptr<ServiceManager> manager(const std::string& exec = "/opt/agent/agent") {
    ServiceDefinition def = testkit::serviceDefinition();
    def.executable = exec;
    auto made = createServiceManager(InitSystem::Systemd, def, paths);
    EXPECT_TRUE(made.ok()) << made.error().message;
    return std::move(made.value());
  }

  std::string unitPath() const { return (dir / "units" / "agent.service").string(); }

  testkit::FakePath fake;
  testkit::TempDir dir;
  ServicePaths paths;
};

std::string statusName(ServiceStatus s) {
  switch (s) {
    case ServiceStatus::Running: return "running";
    case ServiceStatus::Stopped: return "stopped";
    case ServiceStatus::Unknown: break;
  }
  return "unknown";
}

}  // namespace

// The name is the last path component less one trailing ".exe": "a.exe.exe" gives "a.exe", and
// ".exe" alone gives an empty name, which creation refuses. A ".exe" in a directory name plays no
// part.
TEST(ServiceName, FromExecutablePath) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/opt/agent/agent.exe", "agent"},
      {"/opt/agent/.exe", ""},
      {"/opt/agent/exe", "exe"},
      {"/opt/agent/tarvelo-agent", "tarvelo-agent"},
      {"agent.exe", "agent"},
      {"/opt/x.exe/agent", "agent"},
      {"/opt/agent/a.exe.exe", "a.exe"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceNameFromPath(c.path), c.want) << c.path;
}

// These values end up in line-based init files, where a newline would begin a directive of its
// own, and the name also forms a file name, where "../" would lead out of the unit directory.
// Creation must refuse both before a manager exists.
TEST(ServiceCreate, RefusesEmptyNamesAndControlCharacters) {
  struct Case {
    const char* what;
    void (*spoil)(ServiceDefinition&);
    std::string want;
  } cases[] = {
      {"empty name", [](ServiceDefinition& d) { d.name = ""; }, "the service name is empty"},
      {"newline in name", [](ServiceDefinition& d) { d.name = "agent\nExecStartPre=/bin/x"; },
       "the service name holds a control character"},
      {"slash in name", [](ServiceDefinition& d) { d.name = "../agent"; },
       "the service name holds a \"/\""},
      {"newline in path", [](ServiceDefinition& d) { d.executable = "/opt/a\n[Service]"; },
       "the service's executable path holds a control character"},
      {"CR in argument", [](ServiceDefinition& d) { d.arguments = {"standalone\r"}; },
       "a service argument holds a control character"},
      {"tab in description", [](ServiceDefinition& d) { d.description = "a\tb"; },
       "the service's display name or description holds a control character"},
  };
  for (const auto& c : cases) {
    ServiceDefinition def = testkit::serviceDefinition();
    def.executable = "/opt/agent/agent";
    c.spoil(def);
    auto made = createServiceManager(def);
    ASSERT_FALSE(made.ok()) << c.what;
    EXPECT_EQ(made.error().message, c.want) << c.what;
  }
}

// No executable is set here, so the manager takes the running program's: the test binary itself,
// with links resolved.
TEST(ServiceCreate, TakesTheRunningExecutableWhenNoneIsGiven) {
  auto made = createServiceManager(InitSystem::Systemd, testkit::serviceDefinition());
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_EQ((*made)->definition().executable, fs::canonical("/proc/self/exe").string());
}

// Rows leave marks of lower-ranked systems in place to prove the order: the first has an Upstart
// initctl and an OpenRC directory as well, yet systemd wins. SysV is the answer when nothing
// matches.
TEST(ServiceDetect, InitSystemsInOrder) {
  struct Case {
    const char* what;
    bool systemdRunDir;
    const char* comm;         // nullptr: no /proc/1/comm
    const char* initctlSays;  // nullptr: no initctl
    bool openrcDir;
    InitSystem want;
  } cases[] = {
      {"systemd run dir", true, "init\n", "init (upstart 1.12.1)", true, InitSystem::Systemd},
      {"process 1 is systemd", false, "systemd\n", nullptr, true, InitSystem::Systemd},
      {"upstart initctl", false, "init\n", "initctl (upstart 1.12.1)", true, InitSystem::Upstart},
      {"other initctl, openrc", false, "init\n", "initctl 2.0", true, InitSystem::OpenRC},
      {"openrc", false, nullptr, nullptr, true, InitSystem::OpenRC},
      {"nothing known", false, "init\n", nullptr, false, InitSystem::SysV},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    ServicePaths paths;
    paths.systemdRunDir = (dir / "run-systemd").string();
    paths.procRoot = (dir / "proc").string();
    paths.initctl = (dir / "initctl").string();
    paths.openrcRunDir = (dir / "run-openrc").string();
    if (c.systemdRunDir) fs::create_directories(paths.systemdRunDir);
    if (c.openrcDir) fs::create_directories(paths.openrcRunDir);
    if (c.comm) dir.write("proc/1/comm", c.comm);
    // initctl is a script that can really run, since its presence is not enough: "initctl 2.0"
    // does not name upstart, so that row goes on to OpenRC.
    if (c.initctlSays) {
      dir.write("initctl", std::string("#!/bin/sh\necho '") + c.initctlSays + "'\n",
                fs::perms::owner_all);
    }
    EXPECT_EQ(detectInitSystem(paths), c.want) << c.what;
  }
}

// The printed word decides, not the exit status: "activating" exits with 3 and still counts as
// running. Only "inactive" leads to a second question, because systemctl may print it for a unit
// that does not exist; the list tells stopped from not installed.
TEST_F(SystemdHost, StatusMapsSystemctlAnswers) {
  const std::string listed =
      "UNIT FILE     STATE    VENDOR PRESET\nagent.service disabled enabled\n\n"
      "1 unit files listed.\n";
  const std::string notListed = "UNIT FILE STATE VENDOR PRESET\n\n0 unit files listed.\n";
  struct Case {
    const char* what;
    std::string isActive;  // printed by is-active
    int isActiveExit;
    std::string list;  // printed by list-unit-files
    ServiceStatus want;
    std::string wantError;  // empty: none
    bool asksList;
  } cases[] = {
      {"active", "active\n", 0, "", ServiceStatus::Running, "", false},
      {"activating", "activating\n", 3, "", ServiceStatus::Running, "", false},
      {"inactive, listed", "inactive\n", 3, listed, ServiceStatus::Stopped, "", true},
      {"inactive, not listed", "inactive\n", 3, notListed, ServiceStatus::Unknown,
       "the service is not installed", true},
      {"failed", "failed\n", 3, "", ServiceStatus::Unknown, "service in failed state", false},
      {"garbage", "deactivating\n", 3, "", ServiceStatus::Unknown,
       "unexpected answer of systemctl is-active agent.service: deactivating", false},
      {"failing without output", "", 1, "", ServiceStatus::Unknown,
       "systemctl is-active agent.service: exit status 1", false},
  };
  for (const auto& c : cases) {
    testkit::FakePath local;
    // The answers become printf formats inside single quotes, so the table must hold no percent
    // sign or single quote.
    local.add("systemctl", "echo \"$*\" >> \"$LOG\"\ncase \"$1\" in\nis-active) printf '" +
                               c.isActive + "'; exit " + std::to_string(c.isActiveExit) +
                               ";;\nlist-unit-files) printf '" + c.list + "';;\nesac");
    const ServiceStatusReport got = manager()->status();
    EXPECT_EQ(statusName(got.value), statusName(c.want)) << c.what;
    EXPECT_EQ(!got.error.ok() ? got.error->message : "", c.wantError) << c.what;
    std::string wantCalls = "is-active agent.service\n";
    if (c.asksList) wantCalls += "list-unit-files -t service agent.service\n";
    EXPECT_EQ(local.calls("systemctl"), wantCalls) << c.what;
  }
}

// With false, no systemctl is found, neither the fixture's nor the host's. The report must then
// name the program instead of passing for a stopped service.
TEST_F(SystemdHost, StatusWithoutSystemctlIsUnknown) {
  testkit::FakePath bare(false);
  const ServiceStatusReport got = manager()->status();
  EXPECT_EQ(got.value, ServiceStatus::Unknown);
  ASSERT_FALSE(got.error.ok());
  EXPECT_NE(got.error->message.find("systemctl"), std::string::npos) << got.error->message;
}

TEST_F(SystemdHost, InstallWritesTheUnitThenEnablesAndReloads) {
  const mode_t oldMask = ::umask(077);  // the unit must be readable whatever the mask
  const Status err = manager("/opt/my agent/agent")->install();
  ::umask(oldMask);
  // The mask is put back before this check, because a failing ASSERT returns at once and would
  // leave 077 in force for later tests.
  ASSERT_TRUE(err.ok()) << err->message;

  // A space in the path is written as \x20, its hexadecimal code, because systemd splits ExecStart
  // at spaces. The dash before the environment file's path lets the service start without that
  // file. The whole text is compared, so the blank lines count as well.
  const std::string want =
      "[Unit]\n"
      "Description=agent's inventory agent\n"
      "ConditionFileIsExecutable=/opt/my\\x20agent/agent\n"
      "\n"
      "\n"
      "[Service]\n"
      "StartLimitInterval=5\n"
      "StartLimitBurst=10\n"
      "ExecStart=/opt/my\\x20agent/agent \"standalone\"\n"
      "\n"
      "KillMode=process\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "\n"
      "Restart=always\n"
      "\n"
      "RestartSec=120\n"
      "EnvironmentFile=-/etc/sysconfig/agent\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(testkit::readFile(unitPath()), want);
  struct stat st {};
  ASSERT_EQ(::stat(unitPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fake.calls("systemctl"), "enable agent.service\ndaemon-reload\n");
}

// The text is built without a manager or a file. Inside a quoted argument each inner quote gets a
// backslash: say "hi" becomes "say \"hi\"".
TEST(SystemdUnit, ArgumentsAreQuotedWithInnerQuotesEscaped) {
  ServiceDefinition def = testkit::serviceDefinition();
  def.executable = "/opt/agent/agent";
  def.arguments = {"standalone", "say \"hi\""};
  const std::string text = service_detail::systemdUnitText(def);
  EXPECT_NE(text.find("\nExecStart=/opt/agent/agent \"standalone\" \"say \\\"hi\\\"\"\n"),
            std::string::npos)
      << text;
}

// The refusal comes before any effect: the old unit keeps its text and no command is run.
TEST_F(SystemdHost, InstallRefusedWhenTheUnitExists) {
  const auto existing = dir.write("units/agent.service", "[Unit]\nmine\n");
  const Status err = manager()->install();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message, "Init already exists: " + unitPath());
  EXPECT_EQ(testkit::readFile(existing), "[Unit]\nmine\n");
  EXPECT_EQ(fake.calls("systemctl"), "");
}

// A failed enable ends the install, so daemon-reload is missing from the log. The message is what
// the command wrote to stderr, without its final newline.
TEST_F(SystemdHost, InstallStopsAtTheFirstFailingCommand) {
  systemctl("enable) echo 'Failed to enable unit: Access denied' >&2; exit 1;;");
  const Status err = manager()->install();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message, "Failed to enable unit: Access denied");
  EXPECT_EQ(fake.calls("systemctl"), "enable agent.service\n");
}

TEST_F(SystemdHost, StartStopRestartCarrySystemctlErrors) {
  struct Case {
    const char* verb;
    Status (ServiceManager::*op)();
  } cases[] = {
      {"start", &ServiceManager::start},
      {"stop", &ServiceManager::stop},
      {"restart", &ServiceManager::restart},
  };
  for (const auto& c : cases) {
    testkit::FakePath ok;
    ok.addRecorder("systemctl");
    // One manager serves all three scripts below, which works because systemctl is looked up at
    // each call and not once at creation.
    auto m = manager();
    EXPECT_TRUE((((*m).*c.op)()).ok()) << c.verb;
    EXPECT_EQ(ok.calls("systemctl"), std::string(c.verb) + " agent.service\n");

    testkit::FakePath failing;
    failing.add("systemctl", "echo \"Failed to $1 $2: Unit $2 not found.\" >&2; exit 5");
    const Status err = ((*m).*c.op)();
    ASSERT_FALSE(err.ok()) << c.verb;
    EXPECT_EQ(err->message,
              "Failed to " + std::string(c.verb) + " agent.service: Unit agent.service not found.");

    // With nothing on stderr to quote, the message is made from the command line and its exit
    // status.
    testkit::FakePath silent;
    silent.add("systemctl", "exit 1");
    const Status quiet = ((*m).*c.op)();
    ASSERT_FALSE(quiet.ok()) << c.verb;
    EXPECT_EQ(quiet->message, "systemctl " + std::string(c.verb) + " agent.service: exit status 1");
  }
}

TEST_F(SystemdHost, UninstallDisablesAndRemovesTheUnit) {
  dir.write("units/agent.service", "[Unit]\n");
  EXPECT_TRUE(manager()->uninstall().ok());
  EXPECT_EQ(fake.calls("systemctl"), "disable agent.service\n");
  EXPECT_FALSE(fs::exists(unitPath()));
}

// Each of the two steps can fail on its own: a failed disable returns the command's words, while a
// failed delete names the file in the message and puts the system's reason in the cause.
TEST_F(SystemdHost, UninstallOfAMissingServiceFails) {
  systemctl(
      "disable) echo 'Failed to disable unit: Unit file agent.service does not exist.' >&2; "
      "exit 1;;");
  const Status err = manager()->uninstall();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message, "Failed to disable unit: Unit file agent.service does not exist.");

  systemctl("");  // disable "succeeds" but there is no file to remove
  const Status noFile = manager()->uninstall();
  ASSERT_FALSE(noFile.ok());
  EXPECT_EQ(noFile->message, "remove " + unitPath());
  EXPECT_EQ(noFile->cause, "No such file or directory");
}
