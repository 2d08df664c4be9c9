#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "build_settings.h"
#include "config/config.h"
#include "testkit/agent_ids.h"
#include "testkit/private_mounts.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;
using config::Config;
using testkit::readFile;
using testkit::TempDir;
using namespace std::chrono_literals;

namespace {

using testkit::kUuid;

// The file as the agent writes it, with the given middle lines.
std::string written(const std::string& token, const std::string& uuid,
                    const std::string& intervals =
                        "  update: 3h0m0s\n"
                        "  inventory: 10m0s\n"
                        "  metrics: 30s\n") {
  return "token: " + token + "\n" + "uuid: " + uuid +
         "\n"
         "supervisor: false\n"
         "metrics: false\n"
         "disable_auto_update: false\n"
         "debug: false\n"
         "interval:\n" +
         intervals + "url:\n  api: " + build_settings::kDefaultApiUrl +
         "\n  metrics: " + build_settings::kDefaultMetricsUrl + "\n";
}

using testkit::modeOf;

}  // namespace

TEST(ConfigLocalFile, EmptyFileIsCompletedAndRewrittenInFull) {
  TempDir dir;
  const auto file = dir.write("config.yml", "");
  Config c;
  const auto err = c.ReadLocal(file);
  ASSERT_TRUE(err.ok()) << err->message;
  ASSERT_FALSE(c.UUID.isNil());
  EXPECT_EQ(c.Interval.Update, 3h);
  EXPECT_EQ(c.Interval.Inventory, 10min);
  EXPECT_EQ(c.Interval.Metrics, 30s);
  EXPECT_EQ(readFile(file), written("\"\"", c.UUID.text()));
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(ConfigLocalFile, IdentityIsStableAcrossStarts) {
  TempDir dir;
  const auto file = dir.write("config.yml", "token: abc\n");
  Config first;
  ASSERT_TRUE(first.ReadLocal(file).ok());
  const std::string afterFirst = readFile(file);
  EXPECT_EQ(afterFirst, written("abc", first.UUID.text()));

  Config second;
  ASSERT_TRUE(second.ReadLocal(file).ok());
  EXPECT_EQ(second.UUID, first.UUID);
  EXPECT_EQ(second, first);
  EXPECT_EQ(readFile(file), afterFirst);
}

TEST(ConfigLocalFile, FilesAreReadCompletedAndRewritten) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"uuid without a value gets a new one", "token: t\nuuid:\n", ""},
      {"inventory 30s becomes 10m0s", "uuid: " + kUuid + "\ninterval:\n  inventory: 30s\n",
       written("\"\"", kUuid)},
      {"inventory 1m stays", "uuid: " + kUuid + "\ninterval:\n  inventory: 1m\n",
       written("\"\"", kUuid, "  update: 3h0m0s\n  inventory: 1m0s\n  metrics: 30s\n")},
      {"inventory 600 is nanoseconds", "uuid: " + kUuid + "\ninterval:\n  inventory: 600\n",
       written("\"\"", kUuid)},
      {"metrics 4s becomes 30s", "uuid: " + kUuid + "\ninterval:\n  metrics: 4s\n",
       written("\"\"", kUuid)},
      {"update 14m59s becomes 3h0m0s", "uuid: " + kUuid + "\ninterval:\n  update: 14m59s\n",
       written("\"\"", kUuid)},
      {"update 15m stays", "uuid: " + kUuid + "\ninterval:\n  update: 15m\n",
       written("\"\"", kUuid, "  update: 15m0s\n  inventory: 10m0s\n  metrics: 30s\n")},
      {"other order, unknown keys and comments are dropped",
       "# managed by hand\n"
       "interval:\n"
       "  metrics: 5s  # fast\n"
       "  extra: 1s\n"
       "unknown: [1, 2]\n"
       "uuid: '{" +
           kUuid +
           "}'\n"
           "token: 1234\n",
       written("\"1234\"", kUuid, "  update: 3h0m0s\n  inventory: 10m0s\n  metrics: 5s\n")},
      {"everything set",
       "token: abc\nuuid: " + kUuid +
           "\nsupervisor: Yes\nmetrics: on\ndisable_auto_update: TRUE\ndebug: y\n"
           "interval:\n  update: 4h\n  inventory: 90s\n  metrics: 1m\n"
           "url:\n  api: http://127.0.0.1:8080\n  metrics: \"http://127.0.0.1:8086\"\n",
       "token: abc\nuuid: " + kUuid +
           "\nsupervisor: true\nmetrics: true\ndisable_auto_update: true\ndebug: true\n"
           "interval:\n  update: 4h0m0s\n  inventory: 1m30s\n  metrics: 1m0s\n"
           "url:\n  api: http://127.0.0.1:8080\n  metrics: http://127.0.0.1:8086\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.write("config.yml", c.in);
    Config cfg;
    const auto err = cfg.ReadLocal(file);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err->message;
    ASSERT_FALSE(cfg.UUID.isNil()) << c.name;
    const std::string want = c.want.empty() ? written("t", cfg.UUID.text()) : c.want;
    EXPECT_EQ(readFile(file), want) << c.name;
    // What was written reads back as the same record.
    Config again;
    ASSERT_TRUE(again.ReadLocal(file).ok()) << c.name;
    EXPECT_EQ(again, cfg) << c.name;
  }
}

// Bad content is reported and neither the file nor the record changes.
TEST(ConfigLocalFile, BadFilesAreLeftUntouched) {
  std::string binary;
  for (int i = 0; i < 2048; ++i) binary += static_cast<char>((i * 131 + 7) % 256);
  struct Case {
    const char* name;
    std::string content;
    const char* wantPrefix;
  } cases[] = {
      {"binary", binary, "yaml: "},
      {"NUL byte", std::string("token: abc\0def\n", 15) + "uuid: " + kUuid + "\n",
       "yaml: line 1, column 11: NUL byte in the text"},
      {"huge", "token: x\n" + std::string(2 << 20, '#'), "read "},
      {"deeply nested", "token: " + std::string(5000, '[') + std::string(5000, ']'),
       "yaml: line 1, column 71: nested deeper than 64 levels"},
      {"wrong kind", "token: abc\ndebug: maybe\n",
       "yaml: line 2, column 8: debug: expected a boolean"},
      {"wrong kind in a group", "interval:\n  update: [1h]\n",
       "yaml: line 2, column 11: interval.update: expected a duration"},
      {"not a mapping", "- a\n- b\n", "yaml: line 1, column 1: the configuration must be"},
      {"unreadable uuid", "token: abc\nuuid: not-a-uuid\n", "invalid UUID length: 10"},
      {"empty uuid text", "token: abc\nuuid: \"\"\n", "invalid UUID length: 0"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.write("config.yml", c.content, fs::perms::owner_read);
    Config cfg;
    cfg.Token = "before";
    const auto err = cfg.ReadLocal(file);
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_EQ(err->message.rfind(c.wantPrefix, 0), 0u) << c.name << ": " << err->message;
    EXPECT_EQ(readFile(file), c.content) << c.name;
    EXPECT_EQ(modeOf(file), 0400u) << c.name;
    EXPECT_EQ(cfg.Token, "before") << c.name;
    EXPECT_TRUE(cfg.UUID.isNil()) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << c.name;
  }
}

TEST(ConfigLocalFile, HugeFileErrorNamesThePath) {
  TempDir dir;
  const auto file = dir.write("config.yml", std::string(config::kMaxFileSize + 1, '#'));
  Config cfg;
  const auto err = cfg.ReadLocal(file);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err->message, "read " + file.string() + ": file is larger than 1048576 bytes");
}

TEST(ConfigLocalFile, UnreadablePathsGiveTheFileSystemsError) {
  TempDir dir;
  fs::create_directory(dir / "adir");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {(dir / "missing.yml").string(),
       "open " + (dir / "missing.yml").string() + ": No such file or directory"},
      {(dir / "adir").string(), "read " + (dir / "adir").string() + ": not a regular file"},
      // Opened without blocking, so a pipe in the file's place cannot hang the start.
      {(dir / "fifo").string(), "read " + (dir / "fifo").string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    Config cfg;
    const auto err = cfg.ReadLocal(c.path);
    ASSERT_FALSE(err.ok()) << c.path;
    EXPECT_EQ(platform::errorText(err.error()), c.want);
  }
  EXPECT_FALSE(fs::exists(dir / "missing.yml"));
}

// A full disk: the record is still read and completed in memory, the failed
// write-back reported, and the file left as it was.
TEST(ConfigLocalFile, FailedWriteBackIsReportedAndLeavesTheFile) {
  TempDir dir;
  const std::string content = "token: abc\n";
  const auto file = (dir / "config.yml").string();
  const auto report = testkit::withPrivateMounts(
      [&] { return testkit::mountFullDisk(dir.str(), "config.yml", content); },
      [&]() -> std::string {
        Config cfg;
        const auto err = cfg.ReadLocal(file);
        if (err.ok()) return "read and written";
        std::string out = err->message;
        // The reason is kept for the debug log without changing the text.
        if (err->cause.find("No space left on device") != std::string::npos) out += " (full)";
        if (cfg.Token == "abc" && !cfg.UUID.isNil() && cfg.Interval.Update == 3h)
          out += " (completed)";
        if (readFile(file) == content) out += " (file kept)";
        return out;
      });
  if (!report) GTEST_SKIP() << "no private mounts on this machine";
  EXPECT_EQ(*report, "failed define 'uuid' in file (full) (completed) (file kept)");
}

TEST(ConfigLocalFile, ReadOnlyFileSystemFailsTheWriteBack) {
  TempDir dir;
  const std::string content = "token: abc\nuuid: " + kUuid + "\n";
  const auto file = dir.write("config.yml", content);
  const auto report = testkit::withPrivateMounts(
      [&] { return testkit::bindReadOnly(dir.str()); },
      [&]() -> std::string {
        Config cfg;
        const auto err = cfg.ReadLocal(file);
        if (err.ok()) return "read and written";
        return err->message +
               (cfg.Token == "abc" && cfg.Interval.Update == 3h ? " (completed)" : "");
      });
  if (!report) GTEST_SKIP() << "no private mounts on this machine";
  EXPECT_EQ(*report, "failed define 'uuid' in file (completed)");
  EXPECT_EQ(readFile(file), content);
}

TEST(ConfigLocalFile, WriteLocalCreatesPrivateFilesAndKeepsExistingModes) {
  TempDir dir;
  Config cfg;
  cfg.Token = "secret";
  const mode_t saved = ::umask(0);
  const bool created = cfg.WriteLocal(dir / "new.yml");
  ::umask(saved);
  ASSERT_TRUE(created);
  EXPECT_EQ(modeOf(dir / "new.yml"), 0600u);
  EXPECT_EQ(readFile(dir / "new.yml"), cfg.yamlText());

  const auto shared = dir.write("shared.yml", "old\n",
                                fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(cfg.WriteLocal(shared));
  EXPECT_EQ(modeOf(shared), 0644u);
  EXPECT_EQ(readFile(shared), cfg.yamlText());

  EXPECT_FALSE(cfg.WriteLocal(dir / "no-such-dir" / "config.yml"));
}
