// One update run against a loopback API that answers "/rmm/update" and
// serves the download: the entries byte for byte, the events, the download
// file, and the updater really started (a copy of env that runs a fake
// "update" program from PATH, so its arguments can be seen).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "platform/net/sha256.h"
#include "testkit/eventually.h"
#include "testkit/fake_path.h"
#include "testkit/http_server.h"
#include "testkit/log_recorder.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kOldExec = "/opt/tarvelo/tarvelo-agent";

std::string envExecutable() { return testkit::readFile("/usr/bin/env"); }

// A real executable whose program interpreter does not exist: it passes
// every check of the download, and exec refuses it.
std::string unstartableExecutable() {
  std::string bytes = envExecutable();
  const std::string interp = "/lib64/ld-linux-x86-64.so.2";
  const auto at = bytes.find(interp);
  if (at != std::string::npos) bytes.replace(at, interp.size(), "/lib64/ld-missing-x86-64.so");
  return bytes;
}

class UpdateRun : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    agent::ServiceErrorEncounter.rearm();
    agent::ServiceUnauthorized.rearm();
    agent::ServiceWorkingDir = dir.str();
    agent::ServiceExecutable = kOldExec;
    auto logger = std::make_unique<testkit::LogRecorder>();
    log = logger.get();
    agent::setServiceLogger(std::move(logger));
    // The updater (env) runs "update" with the old path: record it.
    fakes.add("update", "echo \"$*\" >> '" + (dir.path() / "updater-ran").string() + "'");
    api.setHandler([this](const testkit::RecordedRequest& r) {
      if (r.target == "/rmm/update") return testkit::Reply::json(answer, answerStatus);
      return testkit::Reply::withType(downloadStatus, "application/octet-stream", download);
    });
    setDebug(false);
  }
  void TearDown() override { agent::setServiceLogger(platform::makeConsoleLogger()); }

  void setDebug(bool on) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Token = "tok";
    cfg->Debug = on;
    cfg->URL.API = api.url();
    agent::setAppConfig(cfg);
  }
  // Over plain http, so with the body's digest.
  void offer(const std::string& version, const std::string& body) {
    answer = R"({"version":")" + version + R"(","url":")" + api.url() +
             R"(/agent_GOOS","sha256":")" + platform::sha256Hex(body) + R"("})";
    download = body;
  }
  // The entries with durations written as D.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    static const std::regex duration("[0-9][0-9.]*(ns|µs|ms|s)$");
    for (auto& l : log->copy()) out.push_back(std::regex_replace(l, duration, "D"));
    return out;
  }
  std::string events() const {
    std::string out;
    if (agent::ServiceErrorEncounter.isRaised()) out += "error ";
    if (agent::ServiceUnauthorized.isRaised()) out += "unauthorized ";
    return out;
  }
  fs::path downloaded() const { return dir.path() / "old.temp"; }
  bool downloadLeft() const { return fs::exists(fs::symlink_status(downloaded())); }

  testkit::TempDir dir;
  testkit::FakePath fakes;
  testkit::HttpServer api;
  testkit::LogRecorder* log = nullptr;
  agent::UpdateSettings settings;
  std::string answer = R"({"version":"v1.6.1"})";
  int answerStatus = 200;
  std::string download;
  int downloadStatus = 200;
};

}  // namespace

TEST_F(UpdateRun, SameVersionLogsNothingWithoutDebugAndStillRemovesAStaleDownload) {
  dir.write("old.temp", "left by the updater");
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_FALSE(downloadLeft());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(events(), "");
  EXPECT_EQ(api.requests().size(), 1u);

  setDebug(true);
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_EQ(entries(), std::vector<std::string>{
                           "I [DEBUG] [UDPATER] checking successfully update ended in D"});
}

TEST_F(UpdateRun, ACheckThatFailsIsLoggedAndReported) {
  answerStatus = 204;  // no body: nothing to decode
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  auto got = entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("E [UDPATER] failed checking new update: ", 0), 0u) << got[0];
  EXPECT_NE(got[0].find("parse error"), std::string::npos) << got[0];
  EXPECT_EQ(events(), "error ");

  agent::ServiceErrorEncounter.rearm();
  log->lines.clear();
  setDebug(true);
  answerStatus = 500;
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "E [DEBUG] [UDPATER] failed checking new update: error bad status code "
                           "'500' returned by '" +
                               api.url() + "/rmm/update'",
                           "I [DEBUG] [UDPATER] checking update ended in D"}));
  EXPECT_EQ(events(), "error ");
}

// A password of the API URL is hidden by the URL's redaction, not by the
// logger's masking of secrets, which leaves out short ones: a short password
// is still never written.
TEST_F(UpdateRun, APasswordInTheApiUrlNeverReachesAnEntryWhateverItsLength) {
  const std::string hostAndPort = api.url().substr(std::string("http://").size());
  for (const std::string password : {"abc", "x", "longer-password"}) {
    SCOPED_TRACE(password);
    agent::ServiceErrorEncounter.rearm();
    log->lines.clear();
    auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
    cfg->URL.API = "http://monitor:" + password + "@" + hostAndPort;
    agent::setAppConfig(cfg);
    answerStatus = 500;
    agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
    EXPECT_EQ(entries(), std::vector<std::string>{
                             "E [UDPATER] failed checking new update: error bad status code "
                             "'500' returned by 'http://***@" +
                             hostAndPort + "/rmm/update'"});
    EXPECT_EQ(events(), "error ");
  }
}

TEST_F(UpdateRun, ARefusedTokenRaisesTheUnauthorizedEventAlone) {
  answerStatus = 401;
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(events(), "unauthorized ");
}

TEST_F(UpdateRun, ANewVersionIsDownloadedAndHandedToTheUpdaterWithOneEntry) {
  offer("v1.6.0", envExecutable());  // older counts as new
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_EQ(entries(), std::vector<std::string>{
                           "I [UDPATER] downlading update successfully, launching restart."});
  EXPECT_EQ(events(), "");
  EXPECT_EQ(api.lastRequest().target, "/agent_linux");
  // The file exists from the shell's open on; its line comes with the write.
  ASSERT_TRUE(testkit::eventually(
      [&] { return testkit::readFile(dir.path() / "updater-ran").ends_with("\n"); }, 10s));
  EXPECT_EQ(testkit::readFile(dir.path() / "updater-ran"), std::string(kOldExec) + "\n");
  // The updater runs from the download, which stays for the next run to remove.
  struct stat st {};
  ASSERT_EQ(::stat(downloaded().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(UpdateRun, WithDebugEveryStepIsTimed) {
  setDebug(true);
  offer("v9.9.9", envExecutable());
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_EQ(entries(),
            (std::vector<std::string>{
                "I [DEBUG] [UDPATER] checking successfully update ended in D",
                "I [DEBUG] [UDPATER] new version v9.9.9 detected, meanwhile local version is "
                "v1.6.1.\nLaunching download and update.",
                "I [DEBUG] [UDPATER] downloading " + downloaded().string() +
                    " successfully ended in D"}));
  EXPECT_TRUE(testkit::eventually([&] { return fs::exists(dir.path() / "updater-ran"); }, 10s));
}

TEST_F(UpdateRun, AFailedDownloadIsLoggedReportedAndLeavesNothingToStart) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    std::string error;  // the entry's end
  };
  const std::string url = api.url() + "/agent_linux";
  const Case cases[] = {
      {"not found", "", 404, "not found",
       "error bad status code '404' and data 'not found' returned by '" + url + "'"},
      {"an error page served with 200", "", 200,
       "<!DOCTYPE html><html><body><h1>Service Unavailable</h1><p>Try later.</p></body></html>",
       downloaded().string() + " is not an executable for this machine: not an ELF file"},
      {"a checksum that does not match",
       R"({"version":"v9","url":")" + url + R"(","sha256":")" + std::string(64, '0') + R"("})", 200,
       envExecutable(), "the update answer names " + std::string(64, '0')},
      // No version: it differs, and the empty URL cannot be fetched.
      {"an empty answer", "{}", 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent::ServiceErrorEncounter.rearm();
    log->lines.clear();
    offer("v9.9.9", c.body);
    if (!c.answer.empty()) answer = c.answer;
    downloadStatus = c.status;
    agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
    auto got = entries();
    ASSERT_EQ(got.size(), 1u);
    const std::string head = "E [UDPATER] failed downloading, current version 'v1.6.1' | error : ";
    EXPECT_EQ(got[0].rfind(head, 0), 0u) << got[0];
    EXPECT_TRUE(got[0].ends_with(c.error)) << got[0];
    EXPECT_EQ(events(), "error ");
    EXPECT_FALSE(downloadLeft());
  }
}

// Anyone on the path of a plain http download could replace the executable
// the updater runs as root: without a digest to check it against, the
// update is skipped, with one entry that says why.
TEST_F(UpdateRun, APlainHttpDownloadWithoutADigestIsSkippedWithOneEntry) {
  setDebug(true);
  offer("v9.9.9", envExecutable());
  answer = R"({"version":"v9.9.9","url":")" + api.url() + R"(/agent_GOOS"})";
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_EQ(entries(),
            (std::vector<std::string>{
                "I [DEBUG] [UDPATER] checking successfully update ended in D",
                "E [UDPATER] update to v9.9.9 skipped: the update answer offers " + api.url() +
                    "/agent_linux over plain http without a sha256: refusing to run "
                    "what anyone on the way could replace"}));
  EXPECT_EQ(events(), "");
  EXPECT_EQ(api.requests().size(), 1u);  // the check alone
  EXPECT_FALSE(downloadLeft());
  EXPECT_FALSE(fs::exists(dir.path() / "updater-ran"));
}

TEST_F(UpdateRun, AnUpdaterThatCannotStartIsLoggedAndRemovedWithoutAnEvent) {
  offer("v9.9.9", unstartableExecutable());
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_EQ(entries(), (std::vector<std::string>{
                           "I [UDPATER] downlading update successfully, launching restart.",
                           "E [UDPATER] error when updating: fork/exec " + downloaded().string() +
                               ": No such file or directory"}));
  EXPECT_EQ(events(), "");
  EXPECT_FALSE(downloadLeft());
}

// The routines may restart (a lost channel, a healthy check) before the
// updater has stopped this process: the run then leaves the updater's file
// and the service to it, until the updater has had its time.
TEST_F(UpdateRun, WhileTheUpdaterStartedBeforeMayBeAtWorkNoRunTakesPlace) {
  setDebug(true);
  offer("v9.9.9", envExecutable());
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  ASSERT_TRUE(testkit::eventually([&] { return fs::exists(dir.path() / "updater-ran"); }, 10s));
  const auto requests = api.requests().size();
  log->lines.clear();

  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_EQ(entries(), std::vector<std::string>{"I [DEBUG] [UDPATER] the updater started before "
                                                "is still at work, no update run"});
  EXPECT_EQ(api.requests().size(), requests);
  EXPECT_TRUE(downloadLeft());
  EXPECT_EQ(events(), "");

  // Five minutes on, an updater that has not ended this process has failed:
  // the next run tries again.
  *settings.updaterStartedAt -=
      std::chrono::steady_clock::duration(std::chrono::minutes(5)).count();
  log->lines.clear();
  agent::ExecutionUpdate(std::chrono::system_clock::now(), settings);
  EXPECT_EQ(api.requests().size(), requests + 2);
  EXPECT_TRUE(testkit::eventually(
      [&] {
        return testkit::readFile(dir.path() / "updater-ran") ==
               std::string(kOldExec) + "\n" + kOldExec + "\n";
      },
      10s));
}
