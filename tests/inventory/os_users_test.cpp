#include "inventory/os_users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"

namespace fs = std::filesystem;
using inventory::listUsernames;

// Only real directories are users' homes: files, links (even to a
// directory), FIFOs and sockets are not, and a home its owner closed to
// everyone still is one.
TEST(Usernames, DirectoriesOnlyInByteOrder) {
  testkit::TempDir home;
  for (const char* name : {"zoe", "alice", "Bob", "émile", ".hidden", "locked"}) {
    fs::create_directory(home / name);
  }
  fs::permissions(home / "locked", fs::perms::none);
  home.write("notes.txt", "not a user");
  fs::create_directory_symlink(home / "alice", home / "alias");
  fs::create_symlink(home / "gone", home / "dangling");
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);

  const auto got = listUsernames(home.str());
  ASSERT_TRUE(got.ok()) << got.error().message;
  const std::vector<std::string> want = {".hidden", "Bob", "alice", "locked", "zoe", "émile"};
  EXPECT_EQ(*got, want);
}

TEST(Usernames, EmptyHomeIsAnEmptyList) {
  testkit::TempDir home;
  home.write("README", "no users here");
  const auto got = listUsernames(home.str());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(got->empty());
}

// Thousands of entries, few of them homes: removing directories is slow on
// some build machines, so most entries are files and the homes are spread
// among them.
TEST(Usernames, ThousandsOfEntries) {
  testkit::TempDir home;
  std::vector<std::string> want;
  for (int i = 0; i < 4000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%04d", i);
    if (i % 20 == 7) {
      ASSERT_EQ(::mkdir((home / name).c_str(), 0755), 0);
      want.emplace_back(name);
    } else {
      ASSERT_EQ(::mkfifo((home / name).c_str(), 0600), 0);
    }
  }
  const auto got = listUsernames(home.str());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, want);
}

TEST(Usernames, HomeItselfUnreadable) {
  testkit::TempDir dir;
  const auto file = dir.write("file", "");
  struct Case {
    const char* name;
    std::string path;
    std::string wantError;
  } cases[] = {
      {"missing", (dir / "missing").string(),
       "open " + (dir / "missing").string() + ": No such file or directory"},
      {"a file", file.string(), "open " + file.string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = listUsernames(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(platform::errorText(got.error()), c.wantError);
  }
}

// Some systems keep /home elsewhere and leave a link in its place.
TEST(Usernames, HomeAsALinkIsFollowed) {
  testkit::TempDir dir;
  fs::create_directories(dir / "var-home" / "kim");
  fs::create_directory_symlink(dir / "var-home", dir / "home");
  const auto got = listUsernames((dir / "home").string());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, std::vector<std::string>{"kim"});
}

TEST(Usernames, UnreadableHomeForAnOrdinaryUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a directory whatever its mode";
  testkit::TempDir dir;
  fs::create_directories(dir / "home" / "kim");
  fs::permissions(dir / "home", fs::perms::none);
  const auto got = listUsernames((dir / "home").string());
  fs::permissions(dir / "home", fs::perms::owner_all);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "open " + (dir / "home").string() + ": Permission denied");
}
