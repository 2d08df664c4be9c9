// The updater as the agent starts it: from the download file in the agent's
// directory, with whatever working directory the service had, and the
// installed executable's absolute path as its only argument.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/fake_path.h"
#include "testkit/log_recorder.h"
#include "testkit/service_definition.h"
#include "testkit/temp_dir.h"
#include "update/update_command.h"

namespace fs = std::filesystem;

TEST(UpdaterHandover, ReplacesTheGivenPathAndRestartsTheServiceNamedAfterIt) {
  testkit::TempDir installed, elsewhere;
  testkit::FakePath fake;
  fake.addRecorder("systemctl");
  const std::string oldExec =
      installed.write("tarvelo-agent", "old", fs::perms::owner_all).string();
  // The download file lives beside it under its own name, which must not
  // leak into the service name.
  const std::string selfExec = installed.write("old.temp", "new", fs::perms::owner_all).string();
  const fs::path cwd = fs::current_path();
  fs::current_path(elsewhere.path());
  // A host that shows systemd, whatever this machine runs.
  testkit::TempDir systemdRun;
  platform::ServicePaths paths;
  paths.systemdRunDir = systemdRun.str();
  testkit::LogRecorder log;
  const int code =
      update::runUpdateCommand(oldExec, selfExec, testkit::serviceDefinition, log, paths);
  fs::current_path(cwd);

  EXPECT_EQ(code, update::kUpdateDone);
  EXPECT_EQ(testkit::readFile(oldExec), "new");
  EXPECT_EQ(fake.calls("systemctl"), "stop tarvelo-agent.service\nstart tarvelo-agent.service\n");
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "something was written in the working directory";
  EXPECT_FALSE(fs::exists(update::previousExecutablePath(oldExec)));
}
