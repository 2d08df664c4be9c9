// The debug dumps' write: whatever is planted under the name, root neither
// follows it nor writes into it.
#include "platform/fs/regular_file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(RegularFileWrite, NothingButOurOwnRegularFileIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& victim)> plant;
    const char* cause;  // "" when the write succeeds
  } cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}, ""},
      {"an old dump", [](const fs::path& at, const fs::path& victim) { fs::copy_file(victim, at); },
       ""},
      {"a symbolic link to a file",
       [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); },
       "Too many levels of symbolic links"},
      {"a dangling symbolic link",
       [](const fs::path& at, const fs::path& victim) {
         fs::create_symlink(victim.parent_path() / "created-through-link", at);
       },
       "Too many levels of symbolic links"},
      {"a hard link",
       [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); },
       "more than one hard link"},
      {"a FIFO without a reader",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); },
       "No such device or address"},
      {"a device", [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/null", at); },
       "Too many levels of symbolic links"},
      {"a directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const fs::path victim = dir.write("victim", "precious");
    const fs::path at = dir / "metrics.txt";
    c.plant(at, victim);
    const auto st = platform::writeRegularFile(at.string(), "dump");
    if (*c.cause == '\0') {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st->message << ": " << st->cause;
      EXPECT_EQ(testkit::readFile(at), "dump") << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st->message, "open " + at.string()) << c.name;
      EXPECT_EQ(st->cause, c.cause) << c.name;
    }
    EXPECT_EQ(testkit::readFile(victim), "precious") << c.name;
    EXPECT_FALSE(fs::exists(dir / "created-through-link")) << c.name;
  }
}

TEST(RegularFileWrite, ANewFileTakesTheCreationMaskAnOldOneKeepsItsMode) {
  testkit::TempDir dir;
  const fs::path path = dir / "inventory.json";
  const mode_t saved = ::umask(027);
  const auto created = platform::writeRegularFile(path.string(), "first, longer");
  ::umask(saved);
  ASSERT_TRUE(created.ok()) << created->message;
  EXPECT_EQ(testkit::modeOf(path), 0640u);

  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(platform::writeRegularFile(path.string(), "second").ok());
  EXPECT_EQ(testkit::readFile(path), "second");
  EXPECT_EQ(testkit::modeOf(path), 0600u);
}

}  // namespace
