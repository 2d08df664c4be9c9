#include "update/fix_service_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testkit/fake_path.h"
#include "testkit/private_mounts.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  std::string printed, unit, reloads;
};

Outcome fix(const testkit::TempDir& units, const testkit::FakePath& fake) {
  ::testing::internal::CaptureStdout();
  update::FixServiceInstall("agent", units.str());
  Outcome out;
  out.printed = ::testing::internal::GetCapturedStdout();
  std::error_code ec;
  if (fs::exists(units / "agent.service", ec))
    out.unit = testkit::readFile(units / "agent.service");
  out.reloads = fake.calls("systemctl");
  return out;
}

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

}  // namespace

// The new unit is a new file renamed over the old one (a new inode), never
// the old file rewritten in place: systemd reading it meanwhile, or a crash,
// would otherwise meet half a unit.
TEST(FixServiceInstall, ReplacesOnlyTheFirstMarkerLineAndKeepsTheMode) {
  testkit::FakePath fake;
  fake.addRecorder("systemctl");
  testkit::TempDir units;
  const auto path =
      units.write("agent.service",
                  "[Unit]\nDescription=x\n\n\n[Service]\nWorkingDirectory=temp\n"
                  "a\nb\nc\n  # WorkingDirectory=temp here too\nRestart=always\n",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const ino_t before = inodeOf(path);
  const Outcome got = fix(units, fake);
  EXPECT_NE(inodeOf(path), before) << "rewritten in place";
  EXPECT_EQ(got.unit,
            "[Unit]\nDescription=x\n\n\n[Service]\nKillMode=process\n"
            "a\nb\nc\n  # WorkingDirectory=temp here too\nRestart=always\n");
  EXPECT_EQ(fs::status(path).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(got.printed, "");
  EXPECT_EQ(got.reloads, "daemon-reload\n");
}

TEST(FixServiceInstall, MarkerOnALastLineWithoutNewline) {
  testkit::FakePath fake;
  fake.addRecorder("systemctl");
  testkit::TempDir units;
  units.write("agent.service", "[Service]\nWorkingDirectory=temp");
  EXPECT_EQ(fix(units, fake).unit, "[Service]\nKillMode=process");
}

TEST(FixServiceInstall, UnitWithoutMarkerIsLeftAloneAndReloaded) {
  testkit::FakePath fake;
  fake.addRecorder("systemctl");
  testkit::TempDir units;
  const std::string text = "[Unit]\nDescription=agent's inventory agent\n\n[Install]\n";
  const auto path = units.write("agent.service", text);
  const ino_t before = inodeOf(path);
  const Outcome got = fix(units, fake);
  EXPECT_EQ(got.unit, text);
  EXPECT_EQ(inodeOf(path), before) << "replaced though nothing changed";
  EXPECT_EQ(got.printed, "");
  EXPECT_EQ(got.reloads, "daemon-reload\n");
}

// A failure while the new unit is written (a full disk, a crash) must leave
// the old unit whole, or the service would no longer start.
TEST(FixServiceInstall, FailedWriteLeavesTheOldUnitWhole) {
  testkit::FakePath fake;
  fake.addRecorder("systemctl");
  testkit::TempDir units;
  const std::string text = "[Service]\nWorkingDirectory=temp\nRestart=always\n";
  const auto report = testkit::withPrivateMounts(
      [&] { return testkit::mountFullDisk(units.str(), "agent.service", text); },
      [&]() -> std::string {
        const Outcome got = fix(units, fake);
        std::string out = got.unit == text ? "unit kept" : "unit changed";
        if (got.printed.find("No space left on device") != std::string::npos) out += ", full";
        // Nothing beside the unit and the filler: the temporary file went.
        out += ", " +
               std::to_string(
                   std::distance(fs::directory_iterator(units.path()), fs::directory_iterator())) +
               " files";
        return out;
      });
  if (!report) GTEST_SKIP() << "no private mounts on this machine";
  EXPECT_EQ(*report, "unit kept, full, 2 files");
}

TEST(FixServiceInstall, MissingUnitPrintsTheErrorAndDoesNotReload) {
  testkit::FakePath fake;
  fake.addRecorder("systemctl");
  testkit::TempDir units;
  const Outcome got = fix(units, fake);
  EXPECT_EQ(got.printed,
            "open " + (units / "agent.service").string() + ": No such file or directory\n");
  EXPECT_EQ(got.reloads, "");
}
