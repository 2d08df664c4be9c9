// "install" on Upstart and OpenRC: the service is registered and started
// through that init system, and nothing is done to a systemd unit, which
// such a host does not have.

#include <gtest/gtest.h>

#include <cstdio>

#include "agent/service.h"
#include "agent/service_definition.h"
#include "platform/service/service_manager.h"
#include "testkit/fake_path.h"
#include "testkit/temp_dir.h"

namespace {

std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

struct Case {
  platform::InitSystem system;
  const char* program;  // what registers and starts the service
  const char* calls;    // what it is asked, in order
  const char* rcServiceCalls;
};

}  // namespace

TEST(InstallOnOtherInitSystems, RegistersAndStartsWithoutTouchingSystemd) {
  const Case cases[] = {
      {platform::InitSystem::Upstart, "initctl", "reload-configuration\nstart agent\n", ""},
      {platform::InitSystem::OpenRC, "rc-update", "add agent default\n", "agent start\n"},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir;
    testkit::FakePath fake;
    fake.addRecorder("initctl");
    fake.addRecorder("rc-update");
    fake.addRecorder("rc-service");
    fake.addRecorder("systemctl");
    platform::ServicePaths paths;
    paths.systemdUnitDir = (dir / "units").string();
    paths.upstartJobDir = dir.str();
    paths.initScriptDir = dir.str();
    paths.pidDir = dir.str();
    auto def = agent::agentServiceDefinition("agent");
    def.executable = "/opt/agent/agent";
    auto svc = platform::createServiceManager(c.system, def, paths);
    ASSERT_TRUE(svc.ok());

    std::FILE* out = std::tmpfile();
    ::testing::internal::CaptureStdout();
    const auto code = agent::handleServiceMode(
        "install", **svc, out, [] { return 0; }, paths.systemdUnitDir);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string text = readAll(out);
    std::fclose(out);

    EXPECT_EQ(code, 0) << c.program;
    EXPECT_EQ(text,
              "Service is not installed, installing agent ...\nagent installed succesfully\n"
              "Starting service agent ...\nagent started succesfully\n")
        << c.program;
    EXPECT_EQ(fake.calls(c.program), c.calls);
    EXPECT_EQ(fake.calls("rc-service"), c.rcServiceCalls) << c.program;
    EXPECT_EQ(printed, "") << c.program;
    EXPECT_EQ(fake.calls("systemctl"), "") << c.program;
  }
}
