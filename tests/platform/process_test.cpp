#include "platform/process.h"

#include <gtest/gtest.h>

#include "testkit/fake_path.h"

using namespace platform;

TEST(Process, CombinesOutputInOrderAndReportsExit) {
  auto out = runCombined("sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
  EXPECT_EQ(out.output, "one\ntwo\nthree\n");
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.failureText(), "exit status 3");
}

TEST(Process, SignalAndStartFailures) {
  auto killed = runCombined("sh", {"-c", "kill -9 $$"});
  EXPECT_EQ(killed.failureText(), "signal: killed");

  auto missing = runCombined("no-such-program-xyz", {});
  ASSERT_TRUE(missing.startError);
  EXPECT_EQ(missing.failureText(),
            "exec: \"no-such-program-xyz\": executable file not found in $PATH");
}

TEST(Process, StdinIsEmptyAndWorkDirApplies) {
  testkit::TempDir dir;
  auto out = runCombined("sh", {"-c", "cat; pwd"}, dir.str());
  EXPECT_TRUE(out.success());
  EXPECT_EQ(out.output, dir.path().string() + "\n");
}

TEST(Process, FakeProgramsOnPathAreFound) {
  testkit::FakePath fake;
  fake.addRecorder("systemctl", "active\n", 0);
  auto out = runCombined("systemctl", {"is-active", "agent.service"});
  EXPECT_EQ(out.output, "active\n");
  EXPECT_EQ(fake.calls("systemctl"), "is-active agent.service\n");
  EXPECT_FALSE(runQuiet("sh", {"-c", "echo bad; exit 1"})->message.empty());
}
