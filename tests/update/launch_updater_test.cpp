// The handover's start: the updater runs detached, with the arguments, the
// environment and working directory of the agent and nothing else of ours.

#include "update/launch_updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/eventually.h"
#include "testkit/fake_path.h"
#include "testkit/log_recorder.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;

TEST(LaunchUpdater, StartsItDetachedWithNullStreamsAndNoDescriptorOfOurs) {
  testkit::TempDir dir;
  const std::string out = (dir.path() / "seen").string();
  // A descriptor without close-on-exec, as a library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const std::string updater =
      dir.write("updater",
                "#!/bin/sh\n"
                // ls runs in a child; the listing is of this shell's descriptors.
                "ls -l /proc/$$/fd | sed -n 's/.* \\([0-9]*\\) -> /fd \\1 /p' > '" +
                    out +
                    ".fds'\n"
                    "{ echo \"args=$*\"; echo \"cwd=$(pwd)\"; echo \"env=$UPDATE_TEST_MARK\";\n"
                    "  echo \"ppid=$PPID\"; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"; echo "
                    "\"pid=$$\";\n"
                    "  cat '" +
                    out + ".fds'; } > '" + out +
                    ".part'\n"
                    "mv '" +
                    out + ".part' '" + out + "'\n",
                fs::perms::owner_all)
          .string();
  setenv("UPDATE_TEST_MARK", "inherited", 1);
  ASSERT_TRUE(update::LaunchUpdater(updater, "/opt/agent/tarvelo-agent").ok());
  ::close(leaky);
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(out); }, std::chrono::seconds(10)));
  const std::string seen = testkit::readFile(out);
  EXPECT_NE(seen.find("args=update /opt/agent/tarvelo-agent\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("cwd=" + fs::current_path().string() + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("env=inherited\n"), std::string::npos) << seen;
  // Not our child: the intermediate process ended and the updater was
  // handed to init (or the nearest reaper), so we never wait for it.
  EXPECT_EQ(seen.find("ppid=" + std::to_string(::getpid()) + "\n"), std::string::npos) << seen;
  // Another session than ours, so a signal to ours does not reach it.
  EXPECT_EQ(seen.find("sid=" + std::to_string(::getsid(0)) + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("sid="), std::string::npos) << seen;
  // 0, 1 and 2 on the null device; the shell's own script descriptor aside,
  // nothing else.
  EXPECT_NE(seen.find("fd 0 /dev/null"), std::string::npos) << seen;
  EXPECT_NE(seen.find("fd 1 /dev/null"), std::string::npos) << seen;
  EXPECT_NE(seen.find("fd 2 /dev/null"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("fd " + std::to_string(leaky) + " /dev/null"), std::string::npos) << seen;
}

TEST(LaunchUpdater, SaysWhyItCouldNotStart) {
  testkit::TempDir dir;
  const std::string notExec = dir.write("plain", "#!/bin/sh\n").string();  // mode 0600
  const std::string missing = (dir.path() / "missing").string();
  for (const std::string& path : {notExec, missing}) {
    auto st = update::LaunchUpdater(path, "/opt/agent/tarvelo-agent");
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.error().message.rfind("fork/exec " + path + ": ", 0), 0u) << st.error().message;
  }
}
