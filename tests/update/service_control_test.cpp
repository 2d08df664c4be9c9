#include "update/service_control.h"

#include <gtest/gtest.h>

#include "testkit/fake_path.h"
#include "testkit/service_definition.h"
#include "testkit/temp_dir.h"

namespace {

// A host that shows systemd, whatever this machine runs.
struct SystemdHost {
  SystemdHost() {
    paths.systemdRunDir = dir.str();
    paths.procRoot = (dir / "proc").string();
  }
  testkit::TempDir dir;
  platform::ServicePaths paths;
};

}  // namespace

TEST(UpdateServiceControl, StopAndStartRunSystemctlOnTheUnit) {
  SystemdHost host;
  testkit::FakePath fake;
  fake.addRecorder("systemctl", "done\n");
  const auto [stopOut, stopErr] = update::StopService(testkit::serviceDefinition(), host.paths);
  const auto [startOut, startErr] = update::StartService(testkit::serviceDefinition(), host.paths);
  EXPECT_EQ(stopOut, "done\n");
  EXPECT_TRUE(stopErr.ok());
  EXPECT_TRUE(startErr.ok());
  EXPECT_EQ(fake.calls("systemctl"), "stop agent.service\nstart agent.service\n");
}

TEST(UpdateServiceControl, FailureGivesStatusAndCombinedOutput) {
  SystemdHost host;
  testkit::FakePath fake;
  fake.add("systemctl",
           "echo out; echo 'Failed to start agent.service: Access denied' >&2; exit 4");
  const auto [output, err] = update::StartService(testkit::serviceDefinition(), host.paths);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message, "exit status 4");
  EXPECT_EQ(output, "out\nFailed to start agent.service: Access denied\n");

  testkit::FakePath none(false);
  const auto [noOutput, noProgram] = update::StopService(testkit::serviceDefinition(), host.paths);
  ASSERT_FALSE(noProgram.ok());
  EXPECT_EQ(noProgram->message, "exec: \"systemctl\": executable file not found in $PATH");
  EXPECT_EQ(noOutput, "");
}
