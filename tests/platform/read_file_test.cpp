#include "platform/fs/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testkit/temp_dir.h"

namespace fs = std::filesystem;
using platform::ReadLimits;

TEST(ReadWholeFile, ReadsEveryByte) {
  testkit::TempDir dir;
  // Larger than one read, with a NUL in it: nothing stops early.
  std::string big(40000, 'x');
  big[20000] = '\0';
  for (const std::string& content : {std::string(), std::string("one line\n"), big}) {
    const auto path = dir.write("file", content);
    const auto got = platform::readWholeFile(path.string());
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().size(), content.size());
    EXPECT_TRUE(*got == content);
  }
}

TEST(ReadWholeFile, Refusals) {
  testkit::TempDir dir;
  const std::string file = dir.write("file", "12345").string();
  const std::string folder = (dir / "folder").string();
  fs::create_directory(folder);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir / "missing").string();

  struct Case {
    const char* what;
    std::string path;
    ReadLimits limits;
    std::string want;  // the error; empty for success
  } cases[] = {
      {"missing", missing, {}, "open " + missing + ": No such file or directory"},
      {"directory, any kind allowed", folder, {}, "read " + folder + ": Is a directory"},
      {"directory, regular only",
       folder,
       {.regularOnly = true},
       "read " + folder + ": not a regular file"},
      // Opened without blocking: no writer is needed to get the answer.
      {"FIFO, regular only", fifo, {.regularOnly = true}, "read " + fifo + ": not a regular file"},
      {"exactly the limit", file, {.maxBytes = 5}, ""},
      {"one byte over", file, {.maxBytes = 4}, "read " + file + ": file is larger than 4 bytes"},
      {"empty limit", file, {.maxBytes = 0}, "read " + file + ": file is larger than 0 bytes"},
  };
  for (const auto& c : cases) {
    const auto got = platform::readWholeFile(c.path, c.limits);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      // The system's reason is the cause, apart from the fixed message.
      EXPECT_EQ(platform::errorText(got.error()), c.want) << c.what;
    }
  }
}
