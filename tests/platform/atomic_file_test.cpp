/*
 * Replaces files through writeFileAtomic and writeFileAtomicFrom and checks that a failure before
 * the rename leaves the old content whole and no temporary file behind. The new content goes to a
 * dotted .tmp file beside the target, is flushed and renamed over it, and then the directory is
 * flushed. Failures come from injected steps, a process limit, and full or read-only file systems,
 * and the start of the error text tells which step stopped. The tests that need their own mounts
 * are skipped where none can be made.
 */
#include "platform/fs/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/private_mounts.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;
using platform::AtomicWriteStep;
using platform::writeFileAtomic;
using platform::writeFileAtomicFrom;
using testkit::readFile;
using testkit::TempDir;

namespace {

const std::string kOld = "token: old\nuuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n";
// At 5001 bytes this is well over the 1024-byte limit set in the file size test, which needs a
// content that cannot fit.
const std::string kNew = std::string(5000, 'n') + "\n";

using testkit::modeOf;

// Nothing but the named files: no temporary file left behind.
std::vector<std::string> namesIn(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Directory iteration has no set order, so the names are sorted before they are compared with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(AtomicFile, NewFileGetsTheContentAndTheRequestedMode) {
  struct Case {
    const char* name;
    mode_t requested;
    mode_t umask;
  } cases[] = {
      {"default 0600", 0600, 022},
      {"0640 despite a strict umask", 0640, 077},
      {"0755 for an executable", 0755, 022},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir / "config.yml";
    // The umask belongs to the whole process, so it is put back right after the call, before an
    // assertion can leave the test. The 0640 case is the telling one: a file merely created with
    // that mode under umask 077 would end up as 0600.
    const mode_t saved = ::umask(c.umask);
    const auto err = writeFileAtomic(file, kNew, c.requested);
    ::umask(saved);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err->message;
    EXPECT_EQ(readFile(file), kNew) << c.name;
    EXPECT_EQ(modeOf(file), c.requested) << c.name;
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"config.yml"}) << c.name;
  }
}

TEST(AtomicFile, ExistingFileKeepsItsModeAndOwner) {
  TempDir dir;
  const auto file = dir.write("config.yml", kOld);
  // The call below names no mode, so 0640 afterwards can only come from the file that was
  // replaced.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Giving a file to another owner takes root, so an ordinary user's run checks the mode alone.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  }

  ASSERT_TRUE(writeFileAtomic(file, kNew).ok());

  EXPECT_EQ(readFile(file), kNew);
  EXPECT_EQ(modeOf(file), 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
}

TEST(AtomicFile, RemovesATemporaryFileLeftByACrash) {
  TempDir dir;
  const auto file = dir.write("config.yml", kOld);
  const auto outside = dir.write("outside", "keep me");
  struct Case {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"half-written file", [&] { dir.write(".config.yml.tmp", "token: hal"); }},
      // Never followed: the link goes, the file it names stays as it is.
      {"symbolic link", [&] { fs::create_symlink(outside, dir / ".config.yml.tmp"); }},
  };
  for (const auto& c : cases) {
    c.leave();
    // The leftovers test something only if they lie exactly where the next write puts its own
    // temporary file, so the name is checked along with the result.
    EXPECT_EQ(platform::atomicTempPath(file), (dir / ".config.yml.tmp").string());
    const auto err = writeFileAtomic(file, kNew);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err->message;
    EXPECT_EQ(readFile(file), kNew) << c.name;
    EXPECT_EQ(readFile(outside), "keep me") << c.name;
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"config.yml", "outside"})) << c.name;
  }
}

// Replaces `file` with kNew, a step failing as `options` say.
static platform::Status writeFailing(const std::string& file,
                                     const platform::AtomicWriteOptions& options) {
  // The callback really writes the content. The failure comes from `options`, which name the step
  // that is to fail and the errno it reports.
  return writeFileAtomicFrom(
      file, [&](int fd) { return platform::writeAll(fd, kNew, file); }, options);
}

TEST(AtomicFile, FailedStepLeavesTheOldFileIntact) {
  struct Case {
    AtomicWriteStep step;
    int err;
    const char* wantPrefix;  // what was done to which file
    const char* wantText;
  } cases[] = {
      {AtomicWriteStep::kWrite, ENOSPC, "write ", "No space left on device"},
      {AtomicWriteStep::kFsync, EIO, "flush ", "Input/output error"},
      {AtomicWriteStep::kRename, EROFS, "rename ", "Read-only file system"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.write("config.yml", kOld);
    const auto err = writeFailing(file, {.failStep = c.step, .failErrno = c.err});
    ASSERT_FALSE(err.ok()) << c.wantPrefix;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for the prefix.
    EXPECT_EQ(err->message.rfind(c.wantPrefix, 0), 0u) << err->message;
    EXPECT_NE(err->message.find(".config.yml.tmp"), std::string::npos) << err->message;
    // The system's text for the errno is kept in `cause`, apart from `message`; errorText joins
    // the two with a colon.
    EXPECT_EQ(err->cause, c.wantText) << err->message;
    EXPECT_EQ(readFile(file), kOld) << c.wantPrefix;
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"config.yml"}) << c.wantPrefix;
    // The failure was that replacement's alone.
    EXPECT_TRUE(writeFileAtomic(file, kNew).ok()) << c.wantPrefix;
    EXPECT_EQ(readFile(file), kNew) << c.wantPrefix;
  }
}

TEST(AtomicFile, FailedDirectorySyncIsReportedAfterTheRename) {
  TempDir dir;
  const auto file = dir.write("config.yml", kOld);
  // By this step the rename is done, so the error does not mean that the old content is still
  // there. It reports that the new directory entry may not survive a crash, and a caller must not
  // take it for an unchanged file.
  const auto err = writeFailing(file, {.failStep = AtomicWriteStep::kSyncDir, .failErrno = EIO});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(platform::errorText(err.error()),
            "flush directory " + dir.str() + ": Input/output error");
  EXPECT_EQ(readFile(file), kNew);
}

TEST(AtomicFile, DirectorySyncCanBeBestEffort) {
  TempDir dir;
  const auto file = dir.write("agent", kOld);
  // The same injected failure as in the test above, but with the best-effort option the call
  // reports success.
  const auto err = writeFailing(
      file,
      {.directoryFlushBestEffort = true, .failStep = AtomicWriteStep::kSyncDir, .failErrno = EIO});
  EXPECT_TRUE(err.ok()) << err->message;
  EXPECT_EQ(readFile(file), kNew);
}

TEST(AtomicFile, FileSizeLimitLeavesTheOldFileIntact) {
  TempDir dir;
  const auto file = dir.write("config.yml", kOld);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write that hits
  // the limit fails with EFBIG instead, and the error can be checked.
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit goes down. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for each file this process writes, so it and the signal handler are restored
  // before the first assertion that could leave the test.
  const auto err = writeFileAtomic(file, kNew);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(err.ok());
  EXPECT_EQ(platform::errorText(err.error()),
            "write " + (dir / ".config.yml.tmp").string() + ": File too large");
  EXPECT_EQ(readFile(file), kOld);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"config.yml"});
}

TEST(AtomicFile, FullFileSystemLeavesTheOldFileIntact) {
  TempDir dir;
  const std::string d = dir.str();
  // The first callback makes the mount and the second does the work. Its returned string is the
  // verdict, judged after the call: "ok " followed by the error text for the expected failure, or
  // else what went wrong.
  const auto report = testkit::withPrivateMounts(
      [&] { return ::mount("tmpfs", d.c_str(), "tmpfs", 0, "size=64k") == 0; },
      [&]() -> std::string {
        const std::string file = d + "/config.yml";
        // The old file has to be written first, since nothing more fits once the filler has taken
        // the space.
        if (!writeFileAtomic(file, kOld).ok()) return "cannot write the old file";
        // Fill the rest of the file system.
        const int fd = ::open((d + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        // Runs until a write fails or adds nothing. At most 16 blocks of 4096 bytes fit in 64k,
        // and the old file takes some of that room.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        const auto err = writeFileAtomic(file, kNew);
        if (err.ok()) return "write succeeded on a full file system";
        if (readFile(file) != kOld) return "old file changed";
        if (fs::exists(d + "/.config.yml.tmp")) return "temporary file left";
        return "ok " + platform::errorText(err.error());
      });
  if (!report) GTEST_SKIP() << "no private mounts on this machine";
  EXPECT_EQ(report->rfind("ok ", 0), 0u) << *report;
  EXPECT_NE(report->find("No space left on device"), std::string::npos) << *report;
}

TEST(AtomicFile, ReadOnlyFileSystemLeavesTheOldFileIntact) {
  TempDir dir;
  const auto file = dir.write("config.yml", kOld);
  const auto report =
      testkit::withPrivateMounts([&] { return testkit::bindReadOnly(dir.str()); },
                                 [&]() -> std::string {
                                   const auto err = writeFileAtomic(file, kNew);
                                   return !err.ok() ? platform::errorText(err.error()) : "written";
                                 });
  if (!report) GTEST_SKIP() << "no private mounts on this machine";
  // On a read-only file system the write stops as early as creating the temporary file, so the
  // text begins with "create" and there is nothing to clean up.
  EXPECT_EQ(*report, "create " + (dir / ".config.yml.tmp").string() + ": Read-only file system");
  EXPECT_EQ(readFile(file), kOld);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"config.yml"});
}

TEST(AtomicFile, WritesThroughASymbolicLink) {
  TempDir dir;
  const auto real = dir.write("etc/config.yml", kOld);
  fs::create_symlink(real, dir / "config.yml");
  ASSERT_TRUE(writeFileAtomic(dir / "config.yml", kNew).ok());
  // A rename onto the link's own path would put a regular file in its place, so the link has to be
  // resolved before the replacement.
  EXPECT_TRUE(fs::is_symlink(dir / "config.yml"));
  EXPECT_EQ(readFile(real), kNew);
}

TEST(AtomicFile, FillCallbackErrorIsReturnedAndNothingChanges) {
  TempDir dir;
  const auto file = dir.write("agent", kOld);
  const auto err = writeFileAtomicFrom(file, [](int fd) -> platform::Status {
    // Some bytes go in before the failure, so the test covers a temporary file that already has
    // content and must still be removed.
    if (auto e = platform::writeAll(fd, "partial", "agent"); !e.ok()) return e;
    return platform::Error("copy failed");
  });
  ASSERT_FALSE(err.ok());
  // The callback's error reaches the caller as it is, with no step or file name added.
  EXPECT_EQ(err->message, "copy failed");
  EXPECT_EQ(readFile(file), kOld);
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"agent"});

  ASSERT_TRUE(writeFileAtomicFrom(
                  file, [](int fd) { return platform::writeAll(fd, "new binary", "agent"); }, 0755)
                  .ok());
  EXPECT_EQ(readFile(file), "new binary");
}

TEST(AtomicFile, MissingDirectoryIsNamedInTheError) {
  TempDir dir;
  // The error names the directory and not the temporary file, so the directory is opened before
  // the temporary file is created.
  const auto err = writeFileAtomic((dir / "gone" / "config.yml").string(), kNew);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(platform::errorText(err.error()),
            "open directory " + (dir / "gone").string() + ": No such file or directory");
}

// Each writer must see its own temporary file through to the rename: the file
// ends up holding one complete content, never a mix.
TEST(AtomicFile, ConcurrentWritersNeverMix) {
  TempDir dir;
  const auto file = (dir / "config.yml").string();
  std::vector<std::string> contents;
  // Each content is 20000 copies of one letter, so a file mixed from two writers, or cut short,
  // equals none of the six.
  for (char c : std::string("abcdef")) contents.push_back(std::string(20000, c));
  // Each thread writes only to its own slot, so no lock is needed, and the slots are read after
  // the join.
  std::vector<std::string> errors(contents.size());
  std::vector<std::thread> writers;
  for (size_t i = 0; i < contents.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs;
    // everything else outlives the threads.
    writers.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        if (auto err = writeFileAtomic(file, contents[i]); !err.ok()) errors[i] = err->message;
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  const std::string got = readFile(file);
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end());
  EXPECT_EQ(namesIn(dir), std::vector<std::string>{"config.yml"});
}
