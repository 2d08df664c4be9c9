#include "update/update_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testkit/fake_path.h"
#include "testkit/log_recorder.h"
#include "testkit/service_definition.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

extern char** environ;

namespace {

// The agent's directory: the installed executable, the downloaded one
// ("old.temp") and a fake systemctl. `starts` lists the exit status of each
// successive "systemctl start" (the last one repeats).
class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    oldExec = dir.write("agent", "old version\n",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
                  .string();
    selfExec = dir.write("old.temp", "new version\n", fs::perms::owner_all).string();
    systemctl(0, {0});
  }

  void systemctl(int stopExit, std::vector<int> startExits) {
    std::string starts;
    for (int code : startExits) starts += " " + std::to_string(code);
    fake.add("systemctl",
             "echo \"$*\" >> \"$LOG\"\n"
             "case \"$1\" in\n"
             "stop)\n"
             "  [ " +
                 std::to_string(stopExit) +
                 " = 0 ] && exit 0\n"
                 "  echo \"Failed to stop $2: Access denied\" >&2; exit " +
                 std::to_string(stopExit) +
                 ";;\n"
                 "start)\n"
                 "  n=$(grep -c '^start' \"$LOG\")\n"
                 "  set --" +
                 starts +
                 "\n"
                 "  while [ $n -gt 1 ] && [ $# -gt 1 ]; do shift; n=$((n - 1)); done\n"
                 "  [ $1 = 0 ] && exit 0\n"
                 "  echo \"Job for agent.service failed.\" >&2; exit $1;;\n"
                 "esac");
  }

  // A host that shows systemd, whatever this machine runs.
  platform::ServicePaths systemdHost() const {
    platform::ServicePaths paths;
    paths.systemdRunDir = dir.str();
    paths.procRoot = (dir / "proc").string();
    return paths;
  }

  int run(const std::string& old, std::chrono::milliseconds busyWait = std::chrono::seconds(10)) {
    return update::runUpdateCommand(old, selfExec, testkit::serviceDefinition, log, systemdHost(),
                                    busyWait);
  }

  testkit::TempDir dir;
  testkit::FakePath fake;
  testkit::LogRecorder log;
  std::string oldExec, selfExec;
};

using testkit::modeOf;

}  // namespace

TEST_F(UpdateCommand, ReplacesTheExecutableBetweenStopAndStart) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(oldExec.c_str(), 1234, 5678), 0);
  }
  struct stat before {};
  ::stat(oldExec.c_str(), &before);

  EXPECT_EQ(run(oldExec), 0);
  EXPECT_EQ(log.copy(), (Lines{"I [UDPATER]  SUCCESS !!! \nupdated sucessfully"}));
  EXPECT_EQ(fake.calls("systemctl"), "stop agent.service\nstart agent.service\n");
  EXPECT_EQ(testkit::readFile(oldExec), "new version\n");
  EXPECT_EQ(modeOf(oldExec), 0750u);
  struct stat after {};
  ::stat(oldExec.c_str(), &after);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_FALSE(fs::exists(update::previousExecutablePath(oldExec)));
}

TEST_F(UpdateCommand, ServiceNameDropsExe) {
  const std::string exe = dir.write("agent.exe", "old", fs::perms::owner_all).string();
  EXPECT_EQ(run(exe), 0);
  EXPECT_EQ(fake.calls("systemctl"), "stop agent.service\nstart agent.service\n");
}

TEST_F(UpdateCommand, EmptyPathEndsWithOne) {
  EXPECT_EQ(run(""), 1);
  EXPECT_EQ(log.copy(), (Lines{"E [ERROR] empty or incorrect path"}));
  EXPECT_EQ(fake.calls("systemctl"), "");
}

TEST_F(UpdateCommand, StopFailureEndsWithTwo) {
  systemctl(1, {0});
  EXPECT_EQ(run(oldExec), 2);
  EXPECT_EQ(log.copy(), (Lines{"E [FATAL] error when stopping service: exit status 1\n"
                               "Failed to stop agent.service: Access denied\n"}));
  EXPECT_EQ(fake.calls("systemctl"), "stop agent.service\n");
  EXPECT_EQ(testkit::readFile(oldExec), "old version\n");
}

TEST_F(UpdateCommand, CopyFailureEndsWithThreeAndStartsTheOldExecutableAgain) {
  fs::remove(selfExec);
  ::testing::internal::CaptureStderr();
  const int code = run(oldExec);
  const std::string copyLog = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(log.copy(), (Lines{"E [FATAL] error when replacing file " + oldExec,
                               "I [UDPATER] previous version started again"}));
  EXPECT_NE(copyLog.find("stat " + selfExec + ": No such file or directory"), std::string::npos)
      << copyLog;
  EXPECT_EQ(fake.calls("systemctl"), "stop agent.service\nstart agent.service\n");
  EXPECT_EQ(testkit::readFile(oldExec), "old version\n");
  EXPECT_EQ(modeOf(oldExec), 0750u);
  EXPECT_FALSE(fs::exists(update::previousExecutablePath(oldExec)));
}

// The stop "succeeded" but the old agent still runs: its file is busy. It
// is waited for, and a copy that stays impossible leaves the old executable
// running as it was.
TEST_F(UpdateCommand, RunningExecutableIsWaitedForThenEndsWithThree) {
  fs::remove(oldExec);
  fs::copy_file("/bin/sleep", oldExec);
  const std::string oldBytes = testkit::readFile(oldExec);
  auto spawn = [&](const char* seconds) {
    pid_t pid = -1;
    char* argv[] = {oldExec.data(), const_cast<char*>(seconds), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, oldExec.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
  };

  // Still running when the wait runs out.
  pid_t pid = spawn("30");
  ::testing::internal::CaptureStderr();
  int code = run(oldExec, std::chrono::milliseconds(300));
  const std::string copyLog = ::testing::internal::GetCapturedStderr();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(code, 3);
  EXPECT_NE(copyLog.find("open " + oldExec + ": Text file busy"), std::string::npos) << copyLog;
  EXPECT_EQ(testkit::readFile(oldExec), oldBytes);
  EXPECT_FALSE(fs::exists(update::previousExecutablePath(oldExec)));

  // Ending a moment after the stop returned: the copy waits and goes through.
  pid = spawn("0.3");
  code = run(oldExec);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(testkit::readFile(oldExec), "new version\n");
}

TEST_F(UpdateCommand, StartFailurePutsThePreviousVersionBack) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(oldExec.c_str(), 1234, 5678), 0);
  }
  systemctl(0, {1, 0});
  EXPECT_EQ(run(oldExec), 4);
  EXPECT_EQ(log.copy(), (Lines{
                            "E [FATAL] error when launching reinstall: exit status 1\n"
                            "Job for agent.service failed.\n",
                            "I [UDPATER] previous executable put back in place: " + oldExec,
                            "I [UDPATER] previous version started again",
                        }));
  EXPECT_EQ(fake.calls("systemctl"),
            "stop agent.service\nstart agent.service\nstart agent.service\n");
  EXPECT_EQ(testkit::readFile(oldExec), "old version\n");
  EXPECT_EQ(modeOf(oldExec), 0750u);
  if (::geteuid() == 0) {
    struct stat st {};
    ::stat(oldExec.c_str(), &st);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_FALSE(fs::exists(update::previousExecutablePath(oldExec)));
}

TEST_F(UpdateCommand, StartFailingTwiceStillEndsWithFour) {
  systemctl(0, {3});
  EXPECT_EQ(run(oldExec), 4);
  ASSERT_EQ(log.copy().size(), 3u);
  EXPECT_EQ(
      log.copy()[0],
      "E [FATAL] error when launching reinstall: exit status 3\nJob for agent.service failed.\n");
  EXPECT_EQ(log.copy()[2], std::string("E [FATAL] error when launching the previous version again: "
                                       "exit status 3\nJob for agent.service failed.\n"));
  EXPECT_EQ(testkit::readFile(oldExec), "old version\n");
}
