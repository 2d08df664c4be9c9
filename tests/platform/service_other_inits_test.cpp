// Upstart, OpenRC and System V forms. The System V script is run for real
// against a stand-in executable; the other two are checked through their
// files and the commands they give.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/service/service_manager.h"
#include "platform/service/service_manager_backends.h"
#include "testkit/eventually.h"
#include "testkit/fake_path.h"
#include "testkit/service_definition.h"
#include "testkit/temp_dir.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

ServicePaths pathsIn(const testkit::TempDir& dir) {
  ServicePaths paths;
  paths.upstartJobDir = (dir / "init").string();
  paths.initScriptDir = (dir / "init.d").string();
  paths.pidDir = (dir / "run").string();
  fs::create_directories(paths.upstartJobDir);
  fs::create_directories(paths.initScriptDir);
  fs::create_directories(paths.pidDir);
  return paths;
}

std::unique_ptr<ServiceManager> make(InitSystem system, const std::string& exec,
                                     const ServicePaths& paths) {
  ServiceDefinition def = testkit::serviceDefinition();
  def.executable = exec;
  auto made = createServiceManager(system, def, paths);
  EXPECT_TRUE(made.ok()) << made.error().message;
  return std::move(made.value());
}

}  // namespace

TEST(SysVService, ScriptStartsStopsAndReportsThroughItsPidFile) {
  // The script's background child is orphaned when the script ends; as
  // subreaper this test inherits it and reaps it, as init would on a host.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testkit::TempDir dir;
  testkit::FakePath fake;
  fake.addRecorder("update-rc.d");
  const ServicePaths paths = pathsIn(dir);
  // The agent stand-in records its arguments and runs until it is told to
  // stop. The record appears whole (a rename), so that a stop that comes
  // while the shell is still writing it cannot leave it empty.
  const auto exec = dir.write("my agent/agent",
                              "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                              "echo \"$@\" > \"$d/args.new\" && mv \"$d/args.new\" \"$d/args\"\n"
                              "exec sleep 30\n",
                              fs::perms::owner_all);
  auto m = make(InitSystem::SysV, exec.string(), paths);

  ASSERT_TRUE(m->install().ok());
  EXPECT_EQ(fake.calls("update-rc.d"), "agent defaults\n");
  const std::string script = paths.initScriptDir + "/agent";
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(m->install()->message, "Init already exists: " + script);

  EXPECT_EQ(m->status().value, ServiceStatus::Stopped);
  ASSERT_TRUE(m->start().ok());
  EXPECT_EQ(m->status().value, ServiceStatus::Running);
  pid_t pid = 0;
  std::ifstream(paths.pidDir + "/agent.pid") >> pid;
  ASSERT_GT(pid, 0);
  // Stopped only once it has started for real: the script may return
  // before its child has got that far.
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(dir / "my agent/args"); }));
  std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
  const Status stopped = m->stop();
  reaper.join();
  ASSERT_TRUE(stopped.ok()) << stopped->message;
  EXPECT_EQ(m->status().value, ServiceStatus::Stopped);
  EXPECT_EQ(testkit::readFile(dir / "my agent/args"), "standalone\n");

  ASSERT_TRUE(m->uninstall().ok());
  EXPECT_EQ(fake.calls("update-rc.d"), "agent defaults\n-f agent remove\n");
  EXPECT_FALSE(fs::exists(script));
  const ServiceStatusReport gone = m->status();
  EXPECT_EQ(gone.value, ServiceStatus::Unknown);
  EXPECT_EQ(gone.error->message, "the service is not installed");
}

TEST(SysVService, InstallWithoutAnEnablingToolLeavesNothingBehind) {
  testkit::TempDir dir;
  testkit::FakePath bare(false);
  const ServicePaths paths = pathsIn(dir);
  const Status err = make(InitSystem::SysV, "/opt/agent/agent", paths)->install();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message, "cannot enable agent: neither update-rc.d nor chkconfig is installed");
  EXPECT_FALSE(fs::exists(paths.initScriptDir + "/agent"));
}

TEST(UpstartService, JobFileAndInitctlCommands) {
  testkit::TempDir dir;
  testkit::FakePath fake;
  fake.add("initctl",
           "echo \"$*\" >> \"$LOG\"\n"
           "case \"$1\" in status) echo \"$2 stop/waiting\";; esac");
  const ServicePaths paths = pathsIn(dir);
  auto m = make(InitSystem::Upstart, "/opt/it's/agent", paths);

  EXPECT_EQ(m->status().value, ServiceStatus::Unknown);
  ASSERT_TRUE(m->install().ok());
  EXPECT_EQ(testkit::readFile(paths.upstartJobDir + "/agent.conf"),
            "# agent\n"
            "description \"agent's inventory agent\"\n"
            "\n"
            "start on filesystem or runlevel [2345]\n"
            "stop on runlevel [!2345]\n"
            "\n"
            "respawn\n"
            "respawn limit 10 5\n"
            "\n"
            "exec '/opt/it'\\''s/agent' 'standalone'\n");
  EXPECT_EQ(m->status().value, ServiceStatus::Stopped);
  ASSERT_TRUE(m->restart().ok());  // not running: a plain start
  EXPECT_EQ(fake.calls("initctl"),
            "reload-configuration\nstatus agent\nstatus agent\nstart agent\n");

  fake.add("initctl", "echo \"$2 start/running, process 812\"");
  EXPECT_EQ(m->status().value, ServiceStatus::Running);
}

TEST(OpenRCService, ScriptAndRcCommands) {
  testkit::TempDir dir;
  testkit::FakePath fake;
  fake.addRecorder("rc-update");
  fake.add("rc-service", "echo \"$*\" >> \"$LOG\"\n[ \"$2\" = status ] && exit 3\nexit 0");
  const ServicePaths paths = pathsIn(dir);
  auto m = make(InitSystem::OpenRC, "/opt/my agent/agent", paths);

  ASSERT_TRUE(m->install().ok());
  const std::string script = testkit::readFile(paths.initScriptDir + "/agent");
  EXPECT_EQ(script.rfind("#!/sbin/openrc-run\n", 0), 0u) << script;
  EXPECT_NE(script.find("--exec '/opt/my agent/agent' -- 'standalone'\n"), std::string::npos)
      << script;
  EXPECT_NE(script.find("pidfile='" + paths.pidDir + "/agent.pid'\n"), std::string::npos);
  EXPECT_EQ(fake.calls("rc-update"), "add agent default\n");

  EXPECT_EQ(m->status().value, ServiceStatus::Stopped);
  ASSERT_TRUE(m->start().ok());
  EXPECT_EQ(fake.calls("rc-service"), "agent status\nagent start\n");
  ASSERT_TRUE(m->uninstall().ok());
  EXPECT_EQ(fake.calls("rc-update"), "add agent default\ndel agent default\n");
  EXPECT_FALSE(fs::exists(paths.initScriptDir + "/agent"));
}
