// One metrics run end to end against a loopback write endpoint: what is
// sent, logged and dumped for each outcome, and how the log follows a run of
// failed writes on a clock the test moves. No outcome raises the error event:
// the database is no part of the management API.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "metrics/line_protocol.h"
#include "platform/net/gzip.h"
#include "testkit/http_server.h"
#include "testkit/log_recorder.h"
#include "testkit/pattern.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testkit::RecordedRequest;
using testkit::Reply;

const metrics::Time kTime{std::chrono::nanoseconds(1765843200000000000)};

std::vector<metrics::MetricPoint> fixedPoints() {
  const metrics::Tags tags{{"host", "web01"},
                           {"id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
                           {"os_type", "server"},
                           {"token", "tok-secret"}};
  metrics::MetricPoint cpu("cpu", tags, {metrics::field("usage_idle", 97.25)}, kTime);
  cpu.addTag("cpu", "cpu-total");
  metrics::MetricPoint mem(
      "mem", tags,
      {metrics::field("total", std::uint64_t{8} << 30), metrics::field("used_percent", 42.5)},
      kTime);
  return {cpu, mem};
}

class MetricsRun : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::ServiceErrorEncounter.rearm();
    auto logger = std::make_unique<testkit::LogRecorder>();
    log_ = logger.get();
    agent::setServiceLogger(std::move(logger));

    settings_.collect = [this] { return collected_; };
    settings_.debugFile = debugFile();
    settings_.send.timeLimit = 2s;
    collected_.points = fixedPoints();
    server_.setHandler([](const RecordedRequest&) { return Reply{204, {}, ""}; });
    configure(false, server_.url());
  }

  void TearDown() override { agent::setServiceLogger(platform::makeConsoleLogger()); }

  void configure(bool debug, const std::string& url) {
    auto cfg = std::make_shared<config::Config>();
    cfg->Token = "tok-secret";
    cfg->Debug = debug;
    cfg->Metrics = true;
    cfg->URL.Metrics = url;
    agent::setAppConfig(cfg);
  }

  std::string debugFile() const { return (dir_ / "metrics.txt").string(); }

  testkit::TempDir dir_;
  // Only loopback here; should anything else slip in, it stays on the
  // machine.
  testkit::RefusedProxies proxies_;
  testkit::HttpServer server_;
  metrics::Collected collected_;
  testkit::LogRecorder* log_ = nullptr;
  agent::MetricsSettings settings_;
};

TEST_F(MetricsRun, WithDebugOffSendsQuietlyAndWritesNoFile) {
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  const RecordedRequest req = server_.lastRequest();
  EXPECT_EQ(req.target, "/write?db=korvalinx");
  auto text = platform::gzipDecompress(req.body);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, metrics::lineProtocol(fixedPoints()));
  EXPECT_TRUE(log_->copy().empty());
  EXPECT_FALSE(std::filesystem::exists(debugFile()));
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
}

TEST_F(MetricsRun, WithDebugOnDumpsThePointsAndLogsBothDurations) {
  configure(true, server_.url());
  agent::ExecutionMetrics(std::chrono::system_clock::now() - 1500ms, settings_);
  EXPECT_EQ(server_.requests().size(), 1u);
  const std::string dump = testkit::readFile(debugFile());
  EXPECT_EQ(dump,
            "cpu_usage_idle{cpu:cpu-total,host:web01,id:6ba7b810-9dad-11d1-80b4-00c04fd430c8,"
            "os_type:server,} 97.25\n"
            "mem_total{host:web01,id:6ba7b810-9dad-11d1-80b4-00c04fd430c8,os_type:server,} "
            "8589934592\n"
            "mem_used_percent{host:web01,id:6ba7b810-9dad-11d1-80b4-00c04fd430c8,os_type:server,} "
            "42.5");
  const auto lines = log_->copy();
  ASSERT_EQ(lines.size(), 2u);
  // The collection counts from the tick; the send from its own start.
  EXPECT_TRUE(testkit::fullMatch(lines[0],
                                 "I \\[DEBUG\\] \\[METRICS\\] collecting success in: 1\\.5[0-9]*s"))
      << lines[0];
  EXPECT_TRUE(testkit::fullMatch(
      lines[1], "I \\[DEBUG\\] \\[METRICS\\] successfully sent metrics in: [0-9.]+(µs|ms)"))
      << lines[1];
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
}

TEST_F(MetricsRun, ACollectionErrorEndsTheRunBeforeAnything) {
  configure(true, server_.url());
  collected_.err = platform::Error("loading metrics diskio");
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  EXPECT_EQ(log_->copy(),
            std::vector<std::string>{"E [METRICS] scraping failed on: loading metrics diskio"});
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(debugFile()));
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
}

// A module that could not run (the SNMP library missing) is logged, and
// the points of the others are sent all the same.
TEST_F(MetricsRun, ANoticeIsLoggedAndThePointsStillSent) {
  collected_.notices = {platform::Error("snmp: cannot load the SNMP library (libnetsnmp.so.40)")};
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  EXPECT_EQ(log_->copy(), std::vector<std::string>{
                              "E [METRICS] snmp: cannot load the SNMP library (libnetsnmp.so.40)"});
  ASSERT_EQ(server_.requests().size(), 1u);
  auto text = platform::gzipDecompress(server_.lastRequest().body);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, metrics::lineProtocol(fixedPoints()));
}

TEST_F(MetricsRun, EachOutcomeOfTheWriteIsReported) {
  const testkit::RefusingPort refusing;
  const std::string refusedUrl = "http://127.0.0.1:" + std::to_string(refusing.port());
  struct Case {
    const char* name;
    std::string url;
    Reply reply;
    std::string wantLog;  // pattern of the one entry, "" for none
  } cases[] = {
      {"success", server_.url(), Reply{204, {}, ""}, ""},
      {"server error", server_.url(), Reply::json(R"({"error":"timeout"})", 500),
       "E \\[METRICS\\] failed sending: 500 Internal Server Error: timeout"},
      {"missing database", server_.url(),
       Reply::json(R"({"error":"database not found: \"korvalinx\""})", 404),
       "E \\[METRICS\\] failed sending: 404 Not Found: database not found: \"korvalinx\""},
      {"partial write", server_.url(),
       Reply::json(R"({"error":"partial write: field type conflict"})", 400),
       "W \\[METRICS\\] points dropped by the server: 400 Bad Request: partial write: field type "
       "conflict"},
      {"4xx without a body", server_.url(), Reply{404, {}, ""},
       "W \\[METRICS\\] points dropped by the server: 404 Not Found"},
      {"unreachable", refusedUrl, Reply{}, "E \\[METRICS\\] failed sending: failed doing req: .+"},
      {"unsupported scheme", "ftp://127.0.0.1/", Reply{},
       "E \\[METRICS\\] failed sending: unsupported scheme \"ftp\""},
  };
  for (auto& c : cases) {
    {
      std::lock_guard lock(log_->mutex);
      log_->lines.clear();
    }
    // Each case the first write of the process: no outage under way.
    settings_.outage = std::make_shared<metrics::WriteOutage>();
    configure(false, c.url);
    server_.setHandler([reply = c.reply](const RecordedRequest&) { return reply; });
    agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
    const auto lines = log_->copy();
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_TRUE(testkit::fullMatch(lines[0], c.wantLog)) << c.name << ": " << lines[0];
    }
    EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised()) << c.name;
  }
}

// A database down for a while: the first failure and each change of the
// error's text are logged at once; while the same error repeats, one entry a
// minute counts the writes failed since the one before; the first write to
// go through says so once, after the count still held back. Debug keeps
// every failure's entry. Runs every 5 s on the test's clock.
TEST_F(MetricsRun, AnOutageIsLoggedOnceAMinuteAndItsEndOnce) {
  platform::ManualClock clock;
  settings_.clock = &clock;
  const Reply ok{204, {}, ""};
  const Reply timeout = Reply::json(R"({"error":"timeout"})", 500);
  const Reply engine = Reply::json(R"({"error":"engine down"})", 503);
  const std::string timeoutEntry = "E [METRICS] failed sending: 500 Internal Server Error: timeout";
  const std::string engineEntry =
      "E [METRICS] failed sending: 503 Service Unavailable: engine down";
  const std::string again = "I [METRICS] sending again";
  struct Step {
    Reply reply;
    std::vector<std::string> want;  // the entries of the run, debug lines aside
    bool debug = false;
  };
  std::vector<Step> steps = {{timeout, {timeoutEntry}}};
  for (int i = 0; i < 11; ++i) steps.push_back({timeout, {}});  // 5 s .. 55 s
  steps.push_back({timeout, {timeoutEntry + " (12 writes failed since the last entry)"}});
  steps.push_back({timeout, {}});
  steps.push_back({engine, {engineEntry + " (2 writes failed since the last entry)"}});
  steps.push_back({engine, {}});
  steps.push_back({engine, {}});
  steps.push_back({ok, {engineEntry + " (2 writes failed since the last entry)", again}});
  steps.push_back({ok, {}});
  // A new outage, less than a minute after the last entry.
  steps.push_back({timeout, {timeoutEntry}});
  steps.push_back({timeout, {}});
  steps.push_back({timeout, {timeoutEntry + " (2 writes failed since the last entry)"}, true});
  steps.push_back({timeout, {timeoutEntry}, true});
  steps.push_back({ok, {again}});

  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (i > 0) clock.advance(5s);
    {
      std::lock_guard lock(log_->mutex);
      log_->lines.clear();
    }
    configure(step.debug, server_.url());
    server_.setHandler([reply = step.reply](const RecordedRequest&) { return reply; });
    agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
    std::vector<std::string> got;
    for (const auto& line : log_->copy())
      if (!line.starts_with("I [DEBUG] ")) got.push_back(line);
    EXPECT_EQ(got, step.want) << "run " << i << " at " << i * 5 << " s";
  }
  EXPECT_EQ(server_.requests().size(), steps.size());
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
}

// InfluxDB quotes the offending line or series key in its error text, and
// every series key carries the token; the logger masks it whatever the
// entry. Each answer quotes the first line the agent actually sent.
TEST_F(MetricsRun, ATokenEchoedByTheServerIsMaskedInTheLog) {
  struct Case {
    const char* name;
    int status;
    std::string body;  // "@LINE@" and "@KEY@" stand for what was sent
  } cases[] = {
      {"unable to parse", 400, R"({"error":"unable to parse '@LINE@': invalid number"})"},
      {"partial write", 400,
       R"({"error":"partial write: max-values-per-tag limit exceeded: series @KEY@ dropped=1"})"},
      {"server error", 500, R"({"error":"engine: cannot write series @KEY@"})"},
      {"redirect body", 302, "moved elsewhere, retry with @LINE@"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(log_->mutex);
      log_->lines.clear();
    }
    configure(false, server_.url());
    server_.setHandler([&c](const RecordedRequest& req) {
      const std::string text = platform::gzipDecompress(req.body).value();
      const std::string line = text.substr(0, text.find('\n'));
      const std::string key = line.substr(0, line.find(' '));
      std::string body = c.body;
      for (auto [mark, value] : {std::pair{"@LINE@", line}, std::pair{"@KEY@", key}})
        if (auto at = body.find(mark); at != std::string::npos) body.replace(at, 6, value);
      return Reply{c.status, {{"Content-Type", "application/json"}}, body};
    });
    agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
    const auto lines = log_->copy();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].find("tok-secret"), std::string::npos) << c.name << ": " << lines[0];
    EXPECT_NE(lines[0].find("token=****cret"), std::string::npos) << c.name << ": " << lines[0];
  }
}

TEST_F(MetricsRun, AnUnwritableDumpDoesNotStopTheSend) {
  configure(true, server_.url());
  settings_.debugFile = (dir_ / "absent" / "metrics.txt").string();
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  EXPECT_EQ(server_.requests().size(), 1u);
  const auto lines = log_->copy();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("I [DEBUG] [METRICS] successfully sent metrics in: "))
      << lines[1];
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
}

}  // namespace
