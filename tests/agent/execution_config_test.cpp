// The configuration run against a real HTTP server on loopback and a real
// config.yml in a temporary directory: what it logs, which events it raises,
// what becomes of the file and of AppConfig for every kind of answer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "config/json_form.h"
#include "platform/net/gzip.h"
#include "testkit/agent_ids.h"
#include "testkit/http_server.h"
#include "testkit/log_recorder.h"
#include "testkit/private_mounts.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testkit::Reply;

using testkit::kUuid;
const char* kOtherUuid = "00000000-0000-4000-8000-000000000001";
const std::string kEndPrefix = "I [DEBUG] [CONFIG] full process ended in ";
const std::string kDifferent =
    "I [DEBUG] [CONFIG] Configuration from server and client different. Writing file in local "
    "and launching reload...";

using SharedLogger = testkit::LogRecorder;

// What tells a rewritten file from an untouched one: an atomic write makes a
// new inode even when the text is the same.
struct FileState {
  ino_t inode = 0;
  long long mtimeNs = 0;
  std::string text;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState fileState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          testkit::readFile(path)};
}

class ExecutionConfigRun : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    rearmEvents();
    auto logger = std::make_unique<SharedLogger>();
    log_ = logger.get();
    agent::setServiceLogger(std::move(logger));
    path_ = (dir_ / "config.yml").string();
    agent::ServiceConfigPath = path_;
    setLocal(base());
  }

  void TearDown() override {
    agent::setServiceLogger(platform::makeConsoleLogger());
    agent::setAppConfig(std::make_shared<const config::Config>());
    agent::ServiceConfigPath.clear();
    rearmEvents();
  }

  static void rearmEvents() {
    agent::ServiceErrorEncounter.rearm();
    agent::ServiceReloadWaiting.rearm();
    agent::ServiceUnauthorized.rearm();
  }

  // A completed record, as the agent holds it after reading config.yml.
  config::Config base() const {
    config::Config c;
    c.Token = "tok-1";
    c.UUID = *platform::Uuid::parse(kUuid);
    c.Debug = true;
    c.Interval = {3h, 10min, 30s};
    c.URL = {server_.url(), "http://127.0.0.1:9/metrics"};
    return c;
  }

  // config.yml and AppConfig both hold `c`, as after the start-up's read.
  void setLocal(const config::Config& c) {
    ASSERT_TRUE(c.WriteLocal(path_));
    agent::setAppConfig(std::make_shared<const config::Config>(c));
  }

  void answerAll(Reply reply) {
    server_.setHandler([reply](const testkit::RecordedRequest&) { return reply; });
  }

  // The log so far, the duration of the closing line replaced by "<d>" once
  // it is checked to be a duration.
  std::vector<std::string> logs() {
    std::lock_guard lock(log_->mutex);
    std::vector<std::string> out;
    for (const auto& line : log_->lines) {
      if (line.starts_with(kEndPrefix)) {
        const auto d = platform::parseDuration(line.substr(kEndPrefix.size()));
        EXPECT_TRUE(d.ok()) << line;
        if (d.ok()) {
          EXPECT_GE(d->count(), 0) << line;
        }
        out.push_back(kEndPrefix + "<d>");
      } else {
        out.push_back(line);
      }
    }
    return out;
  }

  void clearLogs() {
    std::lock_guard lock(log_->mutex);
    log_->lines.clear();
  }

  // The raised events, in a fixed order: "error", "reload", "unauthorized".
  static std::string events() {
    std::string out;
    if (agent::ServiceErrorEncounter.isRaised()) out += "error ";
    if (agent::ServiceReloadWaiting.isRaised()) out += "reload ";
    if (agent::ServiceUnauthorized.isRaised()) out += "unauthorized ";
    if (!out.empty()) out.pop_back();
    return out;
  }

  static void run() { agent::ExecutionConfig(std::chrono::system_clock::now()); }

  std::string configUrl(const std::string& uuid = kUuid) const {
    return server_.url() + "/rmm/config/" + uuid;
  }

  testkit::HttpServer server_;
  testkit::TempDir dir_;
  std::string path_;
  SharedLogger* log_ = nullptr;
};

// The server holds nothing for us: ours is uploaded as it is, and nothing
// local changes.
TEST_F(ExecutionConfigRun, NoConfigurationOnServerUploadsOursAndChangesNothingLocally) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug" : "quiet");
    auto local = base();
    local.Debug = debug;
    setLocal(local);
    const auto before = fileState(path_);
    clearLogs();
    server_.setHandler([](const testkit::RecordedRequest& r) {
      return r.method == "GET" ? Reply{204, {}, ""} : Reply::json("{}");
    });
    const size_t first = server_.requests().size();

    run();

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), first + 2);
    EXPECT_EQ(seen[first].method, "GET");
    const auto& post = seen[first + 1];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, std::string("/rmm/config/") + kUuid);
    EXPECT_EQ(post.header("X-Tarvelo-Token"), "tok-1");
    EXPECT_EQ(post.header("Content-Encoding"), "gzip");
    const auto body = platform::gzipDecompress(post.body);
    ASSERT_TRUE(body.ok()) << body.error().message;
    EXPECT_EQ(*body, config::toJson(local));

    if (debug) {
      EXPECT_EQ(logs(), (std::vector<std::string>{
                            "I [DEBUG] [CONFIG] New configuration on server, probably new agent "
                            "detected",
                            kEndPrefix + "<d>"}));
    } else {
      EXPECT_TRUE(logs().empty());
    }
    EXPECT_EQ(events(), "");
    EXPECT_EQ(*agent::AppConfig(), local);
    EXPECT_EQ(fileState(path_), before);
  }
}

// Answers that come to the record we already hold: no write, no reload.
TEST_F(ExecutionConfigRun, AnAnswerEqualToOursChangesNothing) {
  const auto local = base();
  auto shortInventory = local;
  shortInventory.Interval.Inventory = 30s;  // raised to the 10 minutes we hold
  auto upper = config::toJson(local);
  upper.replace(upper.find(kUuid), 36, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"our own form", config::toJson(local)},
      {"an empty object", "{}"},
      {"null", "null"},
      {"an inventory interval below the minimum", config::toJson(shortInventory)},
      {"only the inventory interval, 30s", R"({"interval":{"inventory":30000000000}})"},
      {"the uuid in upper case", upper},
      {"keys in other cases",
       R"({"TOKEN":"tok-1","Debug":true,"Interval":{"Update":10800000000000}})"},
  };
  const auto before = fileState(path_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clearLogs();
    answerAll(Reply::json(tc.body));
    run();
    EXPECT_EQ(logs(), std::vector<std::string>{kEndPrefix + "<d>"});
    EXPECT_EQ(events(), "");
    EXPECT_EQ(*agent::AppConfig(), local);
    EXPECT_EQ(fileState(path_), before);
  }
}

TEST_F(ExecutionConfigRun, AServerThatTurnsDebugOnRewritesTheFileAndAsksForAReload) {
  auto local = base();
  local.Debug = false;
  setLocal(local);
  answerAll(Reply::json(R"({"debug":true})"));

  run();

  auto want = local;
  want.Debug = true;
  EXPECT_EQ(testkit::readFile(path_), want.yamlText());
  EXPECT_EQ(*agent::AppConfig(), want);
  EXPECT_EQ(events(), "reload");
  // The "different" line follows the record running when it was found; the
  // closing line follows the new one.
  EXPECT_EQ(logs(), std::vector<std::string>{kEndPrefix + "<d>"});
}

TEST_F(ExecutionConfigRun, AServerThatTurnsDebugOffIsAdoptedOnceAndThenStable) {
  answerAll(Reply::json(R"({"debug":false,"supervisor":true})"));

  run();

  auto want = base();
  want.Debug = false;
  want.Supervisor = true;
  EXPECT_EQ(testkit::readFile(path_), want.yamlText());
  EXPECT_EQ(*agent::AppConfig(), want);
  EXPECT_EQ(events(), "reload");
  EXPECT_EQ(logs(), std::vector<std::string>{kDifferent});

  // The same answer again finds the file's record equal to it.
  rearmEvents();
  clearLogs();
  const auto after = fileState(path_);
  run();
  EXPECT_EQ(events(), "");
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(fileState(path_), after);
}

// Whatever the server sets must survive the trip through config.yml exactly,
// or every later run would find a difference and reload again.
TEST_F(ExecutionConfigRun, AdoptedValuesSurviveTheFileSoTheNextRunIsQuiet) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"odd intervals",
       R"({"interval":{"update":10800000000001,"inventory":600000000007,"metrics":5000000001}})"},
      {"texts YAML would read as other kinds", R"({"token":"yes","url":{"metrics":"0x1F"}})"},
      {"texts with quotes, colons and hashes",
       R"({"token":"a: \"b\" #c 'd'","url":{"metrics":"http://h:1/p?q=1#f"}})"},
      // Not in the token: a line break cannot travel in the token's header.
      {"texts with spaces and breaks", R"({"token":" lead\ttab ","url":{"metrics":" a\nb\r\n "}})"},
      {"texts beyond ASCII", R"({"token":"t\u00e9st-\u2028-\ud83d\ude00"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setLocal(base());
    rearmEvents();
    answerAll(Reply::json(tc.body));
    run();
    EXPECT_EQ(events(), "reload");
    const auto adopted = *agent::AppConfig();
    EXPECT_NE(adopted, base());

    rearmEvents();
    clearLogs();
    const auto after = fileState(path_);
    run();
    EXPECT_EQ(events(), "") << testkit::readFile(path_) << ::testing::PrintToString(logs());
    EXPECT_EQ(*agent::AppConfig(), adopted);
    EXPECT_EQ(fileState(path_), after);
  }
}

TEST_F(ExecutionConfigRun, ANewIdentityAndTokenAreAdoptedAndUsedByTheNextRequest) {
  server_.setHandler([](const testkit::RecordedRequest& r) {
    if (r.target == std::string("/rmm/config/") + kUuid) {
      return Reply::json(std::string(R"({"uuid":")") + kOtherUuid + R"(","token":"tok-2"})");
    }
    return Reply::json("{}");
  });

  run();

  auto want = base();
  want.UUID = *platform::Uuid::parse(kOtherUuid);
  want.Token = "tok-2";
  EXPECT_EQ(*agent::AppConfig(), want);
  EXPECT_EQ(testkit::readFile(path_), want.yamlText());
  EXPECT_EQ(events(), "reload");

  rearmEvents();
  run();
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, std::string("/rmm/config/") + kOtherUuid);
  EXPECT_EQ(seen[1].header("X-Tarvelo-Token"), "tok-2");
  EXPECT_EQ(events(), "");
}

// Answers the record cannot be read from: a warning with the reader's error,
// the error event, and AppConfig read again from config.yml (which changed
// behind its back here, to show the read happened). The file keeps our token
// and identity.
TEST_F(ExecutionConfigRun, AnAnswerThatCannotBeReadFallsBackToTheLocalFile) {
  const std::string huge =
      std::string(R"({"debug":false,"padding":")") + std::string(4u << 20, 'x');  // never closed
  struct Case {
    const char* name;
    Reply reply;
    std::string err;
  } cases[] = {
      {"500", Reply::json(R"({"debug":false})", 500),
       "error bad status code '500' returned by '" + configUrl() + "'"},
      {"an interval as text", Reply::json(R"({"debug":false,"interval":{"inventory":"10m"}})"),
       "config: \"interval.inventory\" must be a whole number of nanoseconds, not string"},
      {"garbage", Reply::json("{\"debug\":false,"), "config: the answer is not valid JSON"},
      {"a huge unfinished body", Reply::json(huge), "config: the answer is not valid JSON"},
      {"an array", Reply::json(R"([{"debug":false}])"),
       "config: \"configuration\" must be an object, not array"},
      {"interval as a number", Reply::json(R"({"debug":false,"interval":5})"),
       "config: \"interval\" must be an object, not number"},
      {"an empty uuid", Reply::json(R"({"debug":false,"uuid":""})"), "invalid UUID length: 0"},
      {"not JSON", Reply::withType(200, "text/plain", "debug: false"), "bad Content-Type return"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setLocal(base());
    auto onDisk = base();
    onDisk.Metrics = true;
    ASSERT_TRUE(onDisk.WriteLocal(path_));
    rearmEvents();
    clearLogs();
    answerAll(tc.reply);

    run();

    EXPECT_EQ(logs(), (std::vector<std::string>{
                          "W [DEBUG] [CONFIG] error when reading remote configuration: " + tc.err +
                              "\nreading local configuration: " + path_,
                          kEndPrefix + "<d>"}));
    EXPECT_EQ(events(), "error");
    EXPECT_EQ(*agent::AppConfig(), onDisk);
    EXPECT_EQ(testkit::readFile(path_), onDisk.yamlText());
  }
}

TEST_F(ExecutionConfigRun, AServerOutOfReachFallsBackToTheLocalFile) {
  // Bound but not listening: the connection is refused at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto local = base();
  local.URL.API = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  setLocal(local);

  run();
  ::close(fd);

  const auto lines = logs();
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = "W [DEBUG] [CONFIG] error when reading remote configuration: ";
  const std::string tail = "\nreading local configuration: " + path_;
  EXPECT_TRUE(lines[0].starts_with(head)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
  EXPECT_GT(lines[0].size(), head.size() + tail.size()) << "the error's text is missing";
  EXPECT_EQ(lines[1], kEndPrefix + "<d>");
  EXPECT_EQ(events(), "error");
  EXPECT_EQ(*agent::AppConfig(), local);
}

// Neither copy can be read: the running record stays, and the error event is
// raised for each failure (one raise folds into the other).
TEST_F(ExecutionConfigRun, WhenTheLocalFileCannotBeReadEitherTheRunningRecordStays) {
  struct Case {
    const char* name;
    void (*spoil)(const std::string& path);
    std::string errStart;
    std::string cause;  // the debug entry after the error's, "" for none
  } cases[] = {
      {"missing", [](const std::string& p) { std::filesystem::remove(p); }, "open ",
       "I [DEBUG] [CONFIG] cause: No such file or directory"},
      {"broken YAML", [](const std::string& p) { std::ofstream(p) << "token: [unclosed\n"; }, "",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    setLocal(base());
    tc.spoil(path_);
    const auto spoiled = fileState(path_);
    rearmEvents();
    clearLogs();
    answerAll(Reply::json("{}", 503));

    run();

    auto lines = logs();
    if (!tc.cause.empty()) {
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[2], tc.cause);
      lines.erase(lines.begin() + 2);
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(
        lines[0].starts_with("W [DEBUG] [CONFIG] error when reading remote configuration: "
                             "error bad status code '503'"))
        << lines[0];
    const std::string head = "E [CONFIG] error when reading local configuration:\n\n";
    EXPECT_TRUE(lines[1].starts_with(head + tc.errStart)) << lines[1];
    EXPECT_GT(lines[1].size(), head.size()) << "the error's text is missing";
    EXPECT_EQ(lines[2], kEndPrefix + "<d>");
    EXPECT_EQ(events(), "error");
    EXPECT_EQ(*agent::AppConfig(), base());
    EXPECT_EQ(fileState(path_), spoiled);
  }
}

TEST_F(ExecutionConfigRun, ARefusedTokenOnTheFetchStopsAtOnce) {
  const auto before = fileState(path_);
  answerAll(Reply::json(R"({"debug":false})", 401));

  run();

  EXPECT_EQ(events(), "unauthorized");
  EXPECT_TRUE(logs().empty());  // not even the closing line
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(*agent::AppConfig(), base());
  EXPECT_EQ(fileState(path_), before);
}

TEST_F(ExecutionConfigRun, AnUploadThatFailsIsReported) {
  struct Case {
    const char* name;
    Reply postReply;
    std::string events;
    std::vector<std::string> logs;
  } cases[] = {
      {"refused token", Reply::json("{}", 401), "unauthorized", {kEndPrefix + "<d>"}},
      {"500",
       Reply::json("{}", 500),
       "error",
       {"W [CONFIG] error when writing configuration to remote:\n\nerror bad status code '500' "
        "returned by '" +
            configUrl() + "'",
        kEndPrefix + "<d>"}},
  };
  const auto before = fileState(path_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    rearmEvents();
    clearLogs();
    server_.setHandler([&](const testkit::RecordedRequest& r) {
      return r.method == "GET" ? Reply{204, {}, ""} : tc.postReply;
    });

    run();

    EXPECT_EQ(events(), tc.events);
    EXPECT_EQ(logs(), tc.logs);
    EXPECT_EQ(server_.lastRequest().method, "POST");
    EXPECT_EQ(*agent::AppConfig(), base());
    EXPECT_EQ(fileState(path_), before);
  }
}

TEST_F(ExecutionConfigRun, TheClosingLineMeasuresFromTheTimeTheRunWasDue) {
  answerAll(Reply::json("{}"));
  agent::ExecutionConfig(std::chrono::system_clock::now() - 2h);
  std::string line;
  {
    std::lock_guard lock(log_->mutex);
    ASSERT_EQ(log_->lines.size(), 1u);
    line = log_->lines[0];
  }
  ASSERT_TRUE(line.starts_with(kEndPrefix)) << line;
  const auto d = platform::parseDuration(line.substr(kEndPrefix.size()));
  ASSERT_TRUE(d.ok()) << line;
  EXPECT_GE(*d, 2h);
  EXPECT_LT(*d, 2h + 1min);
}

// config.yml cannot be replaced: the new record is lost with an error, the
// running one stays (read back from the untouched file), and the reload is
// still asked for. Runs in a child with the directory mounted read-only.
TEST_F(ExecutionConfigRun, AReadOnlyConfigDirectoryKeepsTheFileAndTheRunningRecord) {
  answerAll(Reply::json(R"({"metrics":true,"token":"tok-2"})"));
  const auto before = fileState(path_);
  const auto report =
      testkit::withPrivateMounts([&] { return testkit::bindReadOnly(dir_.str()); },
                                 [&]() -> std::string {
                                   run();
                                   std::string out;
                                   for (const auto& line : logs()) out += line + "|";
                                   out += events() + "|";
                                   out += *agent::AppConfig() == base() ? "kept" : "changed";
                                   return out;
                                 });
  if (!report) GTEST_SKIP() << "no private mounts on this machine";
  EXPECT_EQ(*report, kDifferent + "|E [CONFIG] error when writing local configuration.|" +
                         "E [CONFIG] error when reading local configuration.\n\n" +
                         "failed define 'uuid' in file|" +
                         // With debug on, the write's own reason follows.
                         "I [DEBUG] [CONFIG] cause: create " + dir_.str() +
                         "/.config.yml.tmp: Read-only file system|" + kEndPrefix +
                         "<d>|reload|kept");
  EXPECT_EQ(fileState(path_), before);
}

// A second run waits for the first: it starts from the record the first one
// adopted, so its request carries the new token.
TEST_F(ExecutionConfigRun, ASecondRunWaitsForTheFirst) {
  std::mutex m;
  std::condition_variable cv;
  int seen = 0;
  bool release = false;
  server_.setHandler([&](const testkit::RecordedRequest&) {
    std::unique_lock lock(m);
    const int n = ++seen;
    cv.notify_all();
    if (n == 1) {
      cv.wait_for(lock, 10s, [&] { return release; });
      return Reply::json(R"({"token":"tok-2"})");
    }
    return Reply::json("{}");
  });

  std::thread first(run);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen == 1; }));
  }
  std::thread second(run);
  // Time for the second run to take its copy of AppConfig if it did not wait.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Tarvelo-Token"), "tok-1");
  EXPECT_EQ(requests[1].header("X-Tarvelo-Token"), "tok-2");
  EXPECT_EQ(agent::AppConfig()->Token, "tok-2");
  std::lock_guard lock(log_->mutex);
  EXPECT_EQ(std::count(log_->lines.begin(), log_->lines.end(), kDifferent), 1);
}

// Two threads keep switching the configuration between two records while a
// third reads AppConfig: every snapshot is one of the two whole.
TEST_F(ExecutionConfigRun, ReadersSeeOnlyWholeRecordsWhileRunsReplaceThem) {
  const auto a = base();
  auto b = base();
  b.Token = "tok-b";
  b.Debug = false;
  b.Metrics = true;
  b.Interval = {4h, 20min, 40s};
  b.URL.Metrics = "http://127.0.0.1:10/other";
  std::atomic<int> served{0};
  server_.setHandler([&](const testkit::RecordedRequest&) {
    return Reply::json(config::toJson(served++ % 2 == 0 ? b : a));
  });

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const auto snap = agent::AppConfig();
      if (*snap != a && *snap != b) ++torn;
      ++reads;
    }
  });
  constexpr int kRuns = 12;
  auto writer = [] {
    for (int i = 0; i < kRuns; ++i) run();
  };
  std::thread w1(writer);
  std::thread w2(writer);
  w1.join();
  w2.join();
  done = true;
  reader.join();

  EXPECT_EQ(served.load(), 2 * kRuns);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  // The file holds whichever record the last run adopted.
  config::Config onDisk = base();
  ASSERT_TRUE(onDisk.ReadLocal(path_).ok());
  EXPECT_EQ(onDisk, *agent::AppConfig());
}

}  // namespace
