/*
 * Checks that copying a file onto another replaces the destination whole or leaves it as it was.
 * Each test builds its files in a fresh TempDir and calls the copy through copyFile(), which
 * captures standard error and splits the status into success and cause. The tests then compare
 * content, mode, owner and the names left in the directory, so a forgotten temporary file shows up
 * as an extra name.
 */
#include "update/copy_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Copied {
  bool ok;
  std::string why;     // the error's cause
  std::string logged;  // what the copy itself wrote to standard error
};

// Checks the message of a failed copy itself, so the tests need to compare only the cause.
Copied copyFile(const fs::path& src, const fs::path& dst) {
  ::testing::internal::CaptureStderr();
  const platform::Status st = update::CopyFile(src.string(), dst.string());
  std::string logged = ::testing::internal::GetCapturedStderr();
  if (st.ok()) return {true, "", std::move(logged)};
  EXPECT_EQ(st.error().message, "copy " + src.string() + " to " + dst.string());
  return {false, st.error().cause, std::move(logged)};
}

using testkit::modeOf;

// Nothing but the named files: no temporary file left behind.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives names in no particular order; sorting lets the tests compare with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(CopyFile, ReplacesContentKeepingModeAndOwner) {
  testkit::TempDir dir;
  const auto src = dir.write("new", "new bytes\n");
  const auto dst = dir.write("agent", "old bytes, longer than the new ones\n",
                             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Only root can give a file away. For other users the owner check below compares their own ids.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(dst.c_str(), 1234, 5678), 0);
  }
  struct stat before {};
  ::stat(dst.c_str(), &before);

  const Copied got = copyFile(src, dst);
  ASSERT_TRUE(got.ok) << got.why;
  EXPECT_EQ(got.logged, "");
  EXPECT_EQ(testkit::readFile(dst), "new bytes\n");
  // 0750 is the old destination's mode (0700 + 040 + 010). The source was written with 0600, so
  // the mode cannot have come from there.
  EXPECT_EQ(modeOf(dst), 0750u);
  struct stat after {};
  ::stat(dst.c_str(), &after);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced whole, not rewritten in place
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"agent", "new"}));
}

TEST(CopyFile, NewDestinationGetsTheCreationMask) {
  struct Case {
    // The wanted mode is 0666 with the mask's bits removed: 0666 without 027 is 0640. The source
    // is 0700, so a copied source mode would show.
    mode_t mask, want;
  } cases[] = {{022, 0644}, {027, 0640}, {0, 0666}};
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const auto src = dir.write("new", "x", fs::perms::owner_all);
    // The umask belongs to the whole process, so it is put back before the ASSERT below can leave
    // the test.
    const mode_t old = ::umask(c.mask);
    const Copied got = copyFile(src, dir / "agent");
    ::umask(old);
    ASSERT_TRUE(got.ok) << got.why;
    EXPECT_EQ(modeOf(dir / "agent"), c.want) << "mask " << c.mask;
  }
}

TEST(CopyFile, SymlinkedDestinationReplacesItsTarget) {
  testkit::TempDir dir;
  const auto src = dir.write("new", "new");
  const auto target = dir.write("real", "old");
  fs::create_symlink(target, dir / "link");
  ASSERT_TRUE(copyFile(src, dir / "link").ok);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(testkit::readFile(target), "new");
}

TEST(CopyFile, RefusalsLeaveTheDestinationUntouched) {
  testkit::TempDir dir;
  fs::create_directories(dir / "folder");
  const std::string dstText = "old executable";
  struct Case {
    const char* what;
    fs::path src;
    std::string why;
  } cases[] = {
      {"directory", dir / "folder", (dir / "folder").string() + " is not a regular file"},
      {"missing", dir / "none", "stat " + (dir / "none").string() + ": No such file or directory"},
      // A regular file whose read fails half-way, once the temporary file exists.
      {"read error", "/proc/self/mem", "read /proc/self/mem: Input/output error"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so damage done in one cannot hide or cause a failure in the
    // next.
    const auto dst = dir.write("agent", dstText, fs::perms::owner_all);
    const Copied got = copyFile(c.src, dst);
    EXPECT_FALSE(got.ok) << c.what;
    EXPECT_EQ(got.why, c.why) << c.what;
    // The caller decides where the reason goes.
    EXPECT_EQ(got.logged, "") << c.what;
    EXPECT_EQ(testkit::readFile(dst), dstText) << c.what;
    EXPECT_EQ(modeOf(dst), 0700u) << c.what;
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"agent", "folder"})) << c.what;
  }
}

TEST(CopyFile, RunningExecutableIsBusyAndKept) {
  testkit::TempDir dir;
  const auto running = dir / "agent";
  // A private copy of a real program, so that the file being replaced is the very one the kernel
  // is executing.
  fs::copy_file("/bin/sleep", running);
  fs::permissions(running, fs::perms::owner_all);
  const std::string oldBytes = testkit::readFile(running);
  const auto src = dir.write("new", "new");

  pid_t pid = -1;
  const std::string path = running.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // glibc returns from posix_spawn once the exec is done; the wait only
  // guards other C libraries.
  std::error_code ec;
  // Waits at most 200 * 5 ms = 1 s for the child to show up as running this file.
  for (int i = 0;
       i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != running; ++i) {
    ::usleep(5000);
  }
  // The child sleeps for 30 seconds, longer than the copy should take. It is killed and reaped
  // before the checks, so no process outlives a failure.
  const Copied got = copyFile(src, running);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  EXPECT_FALSE(got.ok);
  // Linux refuses with ETXTBSY to open a file for writing while it is being executed.
  EXPECT_EQ(got.why, "open " + path + ": Text file busy");
  EXPECT_EQ(testkit::readFile(running), oldBytes);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"agent", "new"}));
}
