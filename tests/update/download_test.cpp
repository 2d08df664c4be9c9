// Downloading the offered executable from real loopback servers into a temp
// directory: the statuses, the URL, the file's modes, and every refusal that
// keeps something other than a whole, matching x86-64 executable from being
// started.

#include "update/download.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/net/sha256.h"
#include "testkit/eventually.h"
#include "testkit/http_server.h"
#include "testkit/log_recorder.h"
#include "testkit/private_mounts.h"
#include "testkit/raw_http_server.h"
#include "testkit/temp_dir.h"
#include "update/elf_check.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A small real executable of this machine.
const std::string& realElf() {
  // Read once and kept for the whole run, so references to it stay valid, also in handlers that
  // run later.
  static const std::string bytes = testkit::readFile("/bin/true");
  return bytes;
}

// Overwrites bytes in a copy without changing its length, so the offsets inside the ELF file still
// hold.
std::string patched(std::string bytes, std::size_t at, std::string_view with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// The file may come and go while it is looked at: 0 when it is not there.
mode_t modeIfPresent(const fs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a link would not be reported with its target's mode.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test an empty directory and a loopback server, with a known umask that is restored
// afterwards because it is shared by the whole process.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps a proxy configured in the environment from taking the requests meant for the loopback
    // servers.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }

  // Serves `body` with `status` at any path.
  void serve(std::string body, int status = 200) {
    // The body is moved into the handler, which runs after serve() has returned.
    server.setHandler([body = std::move(body), status](const testkit::RecordedRequest&) {
      return testkit::Reply::withType(status, "application/octet-stream", body);
    });
  }
  // An empty sha stands for an answer that announces no digest. Placeholders in the path are
  // passed on unreplaced, for the download to fill in.
  update::Update offer(const std::string& path = "/agent", const std::string& sha = "") {
    return {"v9.9.9", server.url() + path, sha};
  }
  fs::path file() const { return update::TempFileName(dir.str()); }

  testkit::TempDir dir;
  testkit::HttpServer server;
  mode_t oldMask_ = 0;
};

}  // namespace

TEST(CheckDownloadTrust, RefusesPlainHttpWithoutADigestOnly) {
  // Well-formed but matching no file here, which is enough: this check takes no file to compare it
  // with.
  const std::string sha = std::string(64, 'a');
  struct Case {
    const char* url;
    std::string sha;
    bool refused;
  } cases[] = {
      {"http://files.example.invalid/agent_GOOS", "", true},
      {"HTTP://files.example.invalid/agent", "", true},
      {"files.example.invalid/agent", "", true},  // fetched over http
      {"http://files.example.invalid/agent", sha, false},
      {"https://files.example.invalid/agent", "", false},
      {"https://files.example.invalid/agent", sha, false},
      {"", "", false},  // left to the download, which cannot fetch it
  };
  for (const auto& c : cases) {
    const auto st = update::CheckDownloadTrust({"v9", c.url, c.sha});
    EXPECT_EQ(!st.ok(), c.refused) << c.url << " sha " << c.sha;
  }
  // The reason, with the URL as a log may show it.
  const auto st = update::CheckDownloadTrust({"v9", "http://u:pw@files.example.invalid/a", ""});
  // The message must show the host but not the login: u:pw comes out as ***.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message,
            "the update answer offers http://***@files.example.invalid/a over plain http without "
            "a sha256: refusing to run what anyone on the way could replace");
}

TEST(DownloadUrl, ReplacesThePlaceholdersCaseSensitively) {
  EXPECT_EQ(update::downloadUrl("http://h/agent_GOOS_GOARCH"), "http://h/agent_linux_amd64");
  // Each occurrence is replaced, even two in a row: GOARCHGOARCH becomes amd64amd64, while the
  // lower-case goos stays.
  EXPECT_EQ(update::downloadUrl("http://h/GOOS/GOOS-goos-GOARCHGOARCH"),
            "http://h/linux/linux-goos-amd64amd64");
  EXPECT_EQ(update::TempFileName("/opt/agent"), "/opt/agent/old.temp");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(platform::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  platform::Sha256 pieces;
  // Feeding "a" and then "bc" must give the digest of "abc", so the split into pieces leaves no
  // trace.
  pieces.add("a");
  pieces.add("bc");
  EXPECT_EQ(pieces.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Upper-case digits are accepted; 63 characters, or a 64th that is no hexadecimal digit, are
  // not.
  EXPECT_TRUE(platform::isSha256Hex(std::string(63, 'a') + "F"));
  EXPECT_FALSE(platform::isSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(platform::isSha256Hex(std::string(63, 'a') + "g"));
}

TEST_F(Download, WritesTheExecutableWithoutTheTokenAndMakesIt0755) {
  serve(realElf());
  // With a mask that would let a plain create give group and others write.
  ::umask(0);
  std::string upper = platform::sha256Hex(realElf());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Without a digest, and with one written in upper case; the second run
  // replaces the first one's file.
  for (const std::string& given : {std::string(), upper}) {
    auto u = offer("/agent_GOOS_GOARCH_goos", given);
    auto st = update::Download(u, dir.str());
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(testkit::readFile(file()), realElf());
    // With the mask at 0 a plain create could give 0777 or 0666, so 0755 shows that the mode was
    // set explicitly.
    EXPECT_EQ(modeIfPresent(file()), 0755u);
    const auto req = server.lastRequest();
    EXPECT_EQ(req.target, "/agent_linux_amd64_goos");
    EXPECT_FALSE(req.hasHeader("X-Tarvelo-Token"));
  }
}

TEST_F(Download, BadStatusesCarryTheBodyAndLeaveNoFile) {
  const std::string big(200000, 'x');
  struct Case {
    int status;
    std::string body, want;
  };
  // 206 is in the 2xx range but stands for part of a file, so it is refused like an error. The
  // 200000-byte page must appear in the message as its first 65536 bytes.
  const Case cases[] = {
      {404, "not found", "error bad status code '404' and data 'not found' returned by '"},
      {206, "part", "error bad status code '206' and data 'part' returned by '"},
      // A huge error page is cut to its start.
      {500, big, "error bad status code '500' and data '" + std::string(65536, 'x') + "' returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    serve(c.body, c.status);
    auto st = update::Download(offer("/agent_GOOS"), dir.str());
    ASSERT_FALSE(st.ok());
    // rfind with position 0 matches only at the start, so this is a starts-with test.
    EXPECT_EQ(st.error().message.rfind(c.want, 0), 0u) << st.error().message.substr(0, 200);
    // The URL in the message is the one really requested, with GOOS already replaced by linux.
    EXPECT_NE(st.error().message.find("returned by '" + server.url() + "/agent_linux'"),
              std::string::npos);
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as a file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  }
}

// Whatever the server sends with 200, only a whole x86-64 executable that
// matches the announced digest is kept.
TEST_F(Download, RefusesWhatIsNotAWholeMatchingExecutable) {
  const std::string& elf = realElf();
  struct Case {
    const char* name;
    std::string body;
    std::string sha;
    std::string want;
  };
  // The patches hit ELF header fields: byte 4 is the class (1 is 32-bit), 16 the type and 18 the
  // machine, both two bytes with the low one first, so B7 00 is 183. Those strings are built with
  // an explicit length because they contain a NUL. The cut of 64 bytes, one 64-bit section header,
  // relies on that table ending the file.
  const Case cases[] = {
      {"an error page served with 200",
       "<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head>\n"
       "<body><h1>Service Unavailable</h1></body></html>\n",
       "", "not an ELF file"},
      {"an empty body", "", "", "too short for an ELF header"},
      {"cut in half", elf.substr(0, elf.size() / 2), "", "beyond the end of the file"},
      {"cut before its section headers", elf.substr(0, elf.size() - 64), "",
       "section headers lie beyond"},
      {"another architecture", patched(elf, 18, std::string("\xb7\x00", 2)), "",
       "built for machine 183, not x86-64"},
      {"a 32-bit file", patched(elf, 4, "\x01"), "", "not a 64-bit ELF file"},
      {"a relocatable object", patched(elf, 16, std::string("\x01\x00", 2)), "",
       "ELF type 1 is not an executable"},
      {"a checksum mismatch", elf, platform::sha256Hex("something else"), "has SHA-256 "},
      {"a malformed checksum", elf, "abc", "is not 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.body);
    auto st = update::Download(offer("/agent", c.sha), dir.str());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message.find(c.want), std::string::npos) << st.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  }
}

TEST_F(Download, RefusesABodyOverTheSizeLimit) {
  serve(realElf());
  update::DownloadLimits limits;
  // Far below the size of the real executable, so a valid file is refused for its size alone.
  limits.maxBytes = 1000;
  auto st = update::Download(offer(), dir.str(), limits);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("is larger than 1000 bytes"), std::string::npos)
      << st.error().message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
}

TEST_F(Download, ABodyThatStopsHalfwayLeavesNoFile) {
  const std::string& elf = realElf();
  // The header promises the whole length but half of it follows, so the transfer itself breaks
  // off. In the "cut in half" case above, the shortened body is a complete response.
  testkit::RawHttpServer raw([&](const testkit::RecordedRequest&) {
    return testkit::RawAnswer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(elf.size()) +
                              "\r\n\r\n" + elf.substr(0, elf.size() / 2)};
  });
  auto st = update::Download({"v9", raw.url() + "/agent", ""}, dir.str());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
}

// The file is the owner's alone while it fills; a server that stalls runs
// into the time limit (short here, 180 s in service).
TEST_F(Download, IsOwnerOnlyWhileFillingAndAStallEndsAtTheTimeLimit) {
  server.setHandler([](const testkit::RecordedRequest&) {
    testkit::Reply r = testkit::Reply::withType(200, "application/octet-stream", realElf());
    // The body never ends, which holds the file in its unfinished state long enough for the
    // watcher to look at it.
    r.neverFinishBody = true;
    return r;
  });
  update::DownloadLimits limits;
  limits.timeLimit = 1500ms;
  std::atomic<mode_t> seen{0};
  std::atomic<bool> done{false};
  // Download blocks this thread, so a second one waits for the file to appear and takes its mode
  // once. `done` ends that wait early if the download returns without having created a file.
  std::thread watcher([&] {
    (void)testkit::eventually([&] { return done.load() || fs::exists(fs::symlink_status(file())); },
                              10s);
    seen = modeIfPresent(file());
  });
  auto st = update::Download(offer(), dir.str(), limits);
  done = true;
  // Joined before the ASSERT below, since leaving the test with a joinable thread would end the
  // program; it also makes sure `seen` has its final value.
  watcher.join();
  EXPECT_EQ(seen.load(), 0700u);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
}

TEST_F(Download, RefusesOtherSchemesAndRedirectLoops) {
  server.setHandler([&](const testkit::RecordedRequest& r) {
    testkit::Reply loop;
    loop.status = 302;
    // Each answer sends the client back to the path it just asked for, so the redirects end only
    // when the client gives up.
    loop.headers = {{"Location", r.target}};
    return loop;
  });
  // /bin/true is itself an acceptable executable, as the other tests show, so only its file:
  // scheme can be the reason for a refusal.
  for (const std::string& url :
       {std::string("file:///bin/true"), std::string("ftp://127.0.0.1:1/agent"),
        std::string("gopher://127.0.0.1:1/agent"), server.url() + "/loop"}) {
    SCOPED_TRACE(url);
    auto st = update::Download({"v9", url, ""}, dir.str());
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  }
  // The download URL may come from the server; an empty one is no URL.
  EXPECT_FALSE(update::Download({"", "", ""}, dir.str()).ok());
}

// A link planted where the download goes is replaced, never written through.
TEST_F(Download, NeverWritesThroughALinkPlantedInItsPlace) {
  const auto victim = dir.write("victim", "keep me");
  fs::create_symlink(victim, file());
  serve(realElf());
  auto st = update::Download(offer(), dir.str());
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(testkit::readFile(victim), "keep me");
  // Looked at without following links: the planted link is gone and a regular file stands in its
  // place.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
  EXPECT_EQ(testkit::readFile(file()), realElf());
}

TEST_F(Download, AFullDiskFailsTheDownloadAndLeavesNoFile) {
  serve(realElf());
  const std::string small = (dir.path() / "small").string();
  // The mount point has to exist before the tmpfs is mounted over it.
  fs::create_directory(small);
  const std::string url = server.url() + "/agent";
  // The file system holds 16 KiB, so the test relies on the executable being larger. The second
  // function returns what happened as text, and the check on it is made out here.
  auto got = testkit::withPrivateMounts(
      [&] { return ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") == 0; },
      [&]() -> std::string {
        auto st = update::Download({"v9", url, ""}, small);
        if (st.ok()) return "the download succeeded";
        if (fs::exists(fs::symlink_status(update::TempFileName(small)))) return "a file was left";
        return platform::errorText(st.error());
      });
  // An empty result means the private mount could not be set up, which says nothing about the
  // download, so the test is skipped.
  if (!got) GTEST_SKIP() << "private mounts are not allowed here";
  EXPECT_NE(got->find("No space left on device"), std::string::npos) << *got;
}

TEST(RemoveOldUpdate, RemovesWhateverIsThereAndSaysWhetherNoneIsLeft) {
  testkit::TempDir dir;
  const auto path = update::TempFileName(dir.str());
  EXPECT_TRUE(update::RemoveOldUpdate(dir.str()));  // nothing there
  dir.write("old.temp", "partial");
  EXPECT_TRUE(update::RemoveOldUpdate(dir.str()));
  EXPECT_FALSE(fs::exists(path));
  fs::create_symlink(dir.path() / "nowhere", path);  // a dangling link goes too
  EXPECT_TRUE(update::RemoveOldUpdate(dir.str()));
  // A plain exists() follows the link and would report a dangling one as absent even if it were
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  // write() creates the missing parent, so old.temp is now a non-empty directory. It is not
  // removed, and the result must say that something is left.
  dir.write("old.temp/inside", "x");  // a directory with something in it stays
  EXPECT_FALSE(update::RemoveOldUpdate(dir.str()));
}
