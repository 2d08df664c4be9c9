#include "inventory/os_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fixtures.h"
#include "inventory/os_server_rule.h"
#include "testkit/temp_dir.h"

using inventory::fixturePath;
using inventory::OSInformations;
using inventory::osInformationsFromText;
using inventory::parseOSInformations;

// Real layouts: what the scan gives, and what the host is once the server
// rule has had its say at the end of a full collection.
TEST(OSInformations, DistributionFiles) {
  struct Case {
    const char* file;
    OSInformations want;
    bool serverAfterRule;
  } cases[] = {
      {"os-release-fedora-workstation", {"Fedora Linux", "39 (Workstation Edition)", false}, false},
      // PRETTY_NAME holds "NAME=" and comes first, so it names the system.
      {"os-release-ubuntu-server",
       {"Ubuntu 22.04.2 LTS", "22.04.2 LTS (Jammy Jellyfish)", false},
       true},
      {"os-release-debian-server",
       {"Debian GNU/Linux 12 (bookworm)", "12 (bookworm)", false},
       true},
      // More lines follow the version: the early stop says false, and the
      // rule, seeing "desktop", leaves it so.
      {"os-release-desktop", {"Tarvelo Test Linux", "5.2 (Desktop Edition)", false}, false},
      // The scan reaches the end, where only "workstation" counts, so a
      // desktop comes out a server and the rule does not take that back.
      {"os-release-version-last", {"Tarvelo Test Linux", "5.2 (Desktop Edition)", true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = parseOSInformations(fixturePath(c.file));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want);
    bool isServer = got->isServer;
    inventory::applyServerRule(got->version, isServer);
    EXPECT_EQ(isServer, c.serverAfterRule);
  }
}

TEST(OSInformations, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    OSInformations want;
  } cases[] = {
      {"empty file", "", {"", "", true}},
      {"name only", "NAME=Alpine\n", {"Alpine", "", true}},
      {"version only, workstation in capitals",
       "VERSION=\"8 WORKSTATION\"",
       {"", "8 WORKSTATION", false}},
      // Both known on the last line: no line is left to stop on.
      {"both on the last line, no newline", "NAME=a\nVERSION=b", {"a", "b", true}},
      {"both, then the empty line after the newline", "NAME=a\nVERSION=b\n", {"a", "b", false}},
      {"first NAME= wins, even inside another key",
       "CPE_NAME=cpe\nNAME=real\nVERSION=1\nX=y",
       {"cpe", "1", false}},
      {"a later VERSION= replaces an earlier one",
       "VERSION=1\nVERSION=2\nNAME=n\n",
       {"n", "2", false}},
      {"VERSION_ID is not VERSION=", "VERSION_ID=9\nNAME=n", {"n", "", true}},
      {"value stops at the next =", "NAME=a=b\nVERSION=\"x=y\"", {"a", "x", true}},
      {"all quotes trimmed from both ends", "NAME=\"\"q\"\"\nVERSION='1'", {"q", "'1'", true}},
      {"empty value keeps looking", "NAME=\nNAME=second\nVERSION=1", {"second", "1", true}},
      // Windows line ends are not trimmed: the quote before "\r" stays.
      {"carriage returns", "NAME=\"Win\"\r\nVERSION=\"1\"\r\n", {"Win\"\r", "1\"\r", false}},
      {"binary junk", std::string("\0\xff\xfe\n\x01NAME=\x80\n", 12), {"\x80", "", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(osInformationsFromText(c.text), c.want);
  }
}

// Whatever stands at the path, the probe answers at once: a FIFO opened for
// reading would otherwise wait for a writer forever.
TEST(OSInformations, UnreadablePathsAreErrors) {
  testkit::TempDir dir;
  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  const auto fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = dir.write("big", "NAME=x\n" + std::string(2 << 20, '#'));

  struct Case {
    const char* name;
    std::string path;
    std::string wantError;
  } cases[] = {
      {"missing", (dir / "missing").string(),
       "open " + (dir / "missing").string() + ": No such file or directory"},
      {"directory", folder.string(), "read " + folder.string() + ": not a regular file"},
      {"fifo", fifo, "read " + fifo + ": not a regular file"},
      {"larger than 1 MiB", big.string(),
       "read " + big.string() + ": file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseOSInformations(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(platform::errorText(got.error()), c.wantError);
  }
}

TEST(OSInformations, FollowsASymbolicLinkToTheFile) {
  // /etc/os-release is usually a link to /usr/lib/os-release.
  testkit::TempDir dir;
  const auto target = dir.write("usr-lib-os-release", "NAME=linked\nVERSION=3\n");
  std::filesystem::create_symlink(target, dir / "os-release");
  const auto got = parseOSInformations((dir / "os-release").string());
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->name, "linked");
}
