// The metrics database failing while the agent runs: its real metrics runs,
// every 5 s on a manual clock, write through a loopback front that fails the
// way a database does, and the Program around them (monitor, routines, event
// channel against a loopback server) must not notice: no pause, no second
// start, the channel the whole time. Only the log tells, sparingly.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include "agent/execution.h"
#include "agent/program.h"
#include "agent/vars.h"
#include "config/config.h"
#include "driven_program_settings.h"
#include "testkit/agent_ids.h"
#include "testkit/eventually.h"
#include "testkit/fault_front.h"
#include "testkit/http_server.h"
#include "testkit/log_recorder.h"
#include "testkit/pattern.h"
#include "testkit/refusing_port.h"
#include "testkit/ws_server.h"

namespace {

using namespace std::chrono_literals;

class MetricsOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::ServiceErrorEncounter.rearm();
    agent::ServiceReloadWaiting.rearm();
    agent::ServiceUnauthorized.rearm();
    agent::ServiceConfig.name = "agent";
    auto logger = std::make_unique<testkit::LogRecorder>();
    log_ = logger.get();
    agent::setServiceLogger(std::move(logger));
    api_.answerPlainRequests([this](const testkit::RecordedRequest&) {
      ++healthChecks_;
      return testkit::Reply{200, {}, ""};
    });
    database_.setHandler([this](const testkit::RecordedRequest& r) {
      if (r.target == "/write?db=korvalinx") ++writes_;
      return testkit::Reply{204, {}, ""};
    });

    auto cfg = std::make_shared<config::Config>();
    cfg->Token = "token-123456789";
    cfg->UUID = *platform::Uuid::parse(testkit::kUuid);
    cfg->Metrics = true;
    cfg->URL.API = "http://127.0.0.1:" + std::to_string(api_.port());
    cfg->URL.Metrics = front_.url();
    cfg->Interval = {1h, 1h, 5s};  // update, inventory, metrics
    agent::setAppConfig(cfg);

    agent::MetricsSettings& m = metricsSettings_;
    m.collect = [] {
      metrics::MetricPoint p("mem", metrics::Tags{{"host", "web01"}},
                             {metrics::field("used_percent", 42.5)},
                             metrics::Time{std::chrono::nanoseconds(1765843200000000000)});
      return metrics::Collected{{p}};
    };
    // Short, as the database that never answers costs it at every run, but
    // far above what a loopback answer takes in a sanitized build on a
    // loaded machine.
    m.send.timeLimit = 1s;
    m.clock = &clock_;
  }

  void TearDown() override {
    program_.reset();
    agent::setServiceLogger(platform::makeConsoleLogger());
  }

  // Starts the Program with the real metrics run and recorders for the
  // others, and plays the server's side of the channel's start.
  void startRunning() {
    agent::ProgramSettings s = agent_test::drivenProgramSettings(clock_);
    s.onUnauthorized = [] {};
    s.handlers["rmm"]["command"] = [](events::EventNamespace&, const events::EventMessage&) {
      return events::Reply("still here");
    };
    const auto record = [this](const char* name) {
      return [this, name](agent::ExecTime) {
        std::lock_guard lock(mutex_);
        oneOffs_.push_back(name);
      };
    };
    program_ = std::make_unique<agent::Program>(
        s, agent::Executions{
               record("update"), record("inventory"), record("config"),
               [m = metricsSettings_](agent::ExecTime t) { agent::ExecutionMetrics(t, m); }});
    ASSERT_TRUE(program_->Start().ok());
    ASSERT_TRUE(api_.waitForClient());
    auto m = api_.nextFrame();
    ASSERT_TRUE(m && m->payload == "M");
    api_.sendText("A1");
    auto connect = api_.nextFrame();
    ASSERT_TRUE(connect);
    api_.sendText(connect->payload.substr(0, connect->payload.find(';')) + ";;;;;;");
    ASSERT_TRUE(testkit::eventually([&] { return program_->routinesRunning(); }));
    // The monitor, three routines and the announcer wait on the clock.
    ASSERT_TRUE(clock_.settle(kSleepers));
  }

  // One metrics period; the run it starts is over when every waiter sleeps
  // again.
  void nextRun() {
    clock_.advance(5s);
    ASSERT_TRUE(clock_.settle(kSleepers)) << clock_.sleeping() << " asleep";
  }

  std::vector<std::string> metricsEntries() {
    std::vector<std::string> out;
    for (const auto& line : log_->copy())
      if (line.find("[METRICS]") != std::string::npos) out.push_back(line);
    return out;
  }

  // A task on the channel comes back answered.
  bool channelAnswers(const std::string& token) {
    if (!api_.sendText(token + ";rmm;;command;0;0;{\"data\":\"echo\"}")) return false;
    for (;;) {
      auto frame = api_.nextFrame();
      if (!frame) return false;
      if (frame->payload.starts_with(token + ";")) return frame->payload.ends_with(";still here");
    }
  }

  // The database failing as `breakIt` has it for 13 runs (65 s): each
  // failure handled as the log's rule has it, entries matching `entry`, and
  // the rest of the agent as if nothing happened. Then it answers again.
  void outageLeavesTheAgentAlone(const std::function<void()>& breakIt, const std::string& entry) {
    breakIt();
    startRunning();
    for (int run = 0; run < 13; ++run) nextRun();
    const auto during = metricsEntries();
    ASSERT_EQ(during.size(), 2u) << testing::PrintToString(during);
    // The first failure at once; a minute later one entry for the 12 since.
    EXPECT_TRUE(testkit::fullMatch(during[0], "E \\[METRICS\\] failed sending: " + entry))
        << during[0];
    EXPECT_TRUE(testkit::fullMatch(during[1], "E \\[METRICS\\] failed sending: " + entry +
                                                  " \\(12 writes failed since the last entry\\)"))
        << during[1];
    EXPECT_EQ(writes_.load(), 0);

    EXPECT_EQ(log_->count("W [HEALTH] error encounter, pausing routines..."), 0);
    EXPECT_TRUE(program_->routinesRunning());
    EXPECT_EQ(api_.upgradeRequests().size(), 1u);
    EXPECT_EQ(healthChecks_.load(), 1);
    {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(oneOffs_, (std::vector<std::string>{"update", "inventory", "config"}));
    }
    EXPECT_TRUE(channelAnswers("$t1"));

    // Back: the next run delivers and says so, once.
    front_.setDown(false);
    front_.setPlan(nullptr);
    front_.dropAll();
    nextRun();
    EXPECT_EQ(writes_.load(), 1);
    nextRun();
    EXPECT_EQ(writes_.load(), 2);
    EXPECT_EQ(log_->count("I [METRICS] sending again"), 1);
    EXPECT_EQ(metricsEntries().size(), 3u) << testing::PrintToString(metricsEntries());
    EXPECT_EQ(api_.upgradeRequests().size(), 1u);
    EXPECT_TRUE(channelAnswers("$t2"));
    EXPECT_EQ(log_->count("W [HEALTH] error encounter, pausing routines..."), 0);
  }

  static constexpr std::size_t kSleepers = 5;
  platform::ManualClock clock_;
  // Only loopback here; should anything else slip in, it stays on the
  // machine.
  testkit::RefusedProxies proxies_;
  testkit::WsServer api_;
  testkit::HttpServer database_;
  testkit::FaultFront front_{database_.port()};
  testkit::LogRecorder* log_ = nullptr;
  std::atomic<int> healthChecks_{0};
  std::atomic<int> writes_{0};
  std::mutex mutex_;
  std::vector<std::string> oneOffs_;
  agent::MetricsSettings metricsSettings_;
  std::unique_ptr<agent::Program> program_;
};

TEST_F(MetricsOutage, AnUnreachableDatabase) {
  outageLeavesTheAgentAlone([this] { front_.setDown(true); }, "failed doing req: [^()]+");
}

TEST_F(MetricsOutage, ADatabaseAnswering500) {
  const std::string body = R"({"error":"engine down"})";
  outageLeavesTheAgentAlone(
      [&] {
        front_.setPlan([body](const testkit::FrontRequest&) {
          return testkit::answerWith(
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
        });
      },
      "500 Internal Server Error: engine down");
}

TEST_F(MetricsOutage, ADatabaseAnsweringAfterItsLimit) {
  outageLeavesTheAgentAlone(
      [this] {
        front_.setPlan([](const testkit::FrontRequest&) { return testkit::neverAnswer(); });
      },
      "failed doing req: [^()]+");
}

}  // namespace
