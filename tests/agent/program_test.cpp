// The control loop driven for real: the Program's monitor, scheduler and event
// channel against a loopback server that answers the health check and plays
// the management server's side of the channel. Time is a manual clock: the
// test moves it, and lets the loop's threads settle before it looks.

#include "agent/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "agent/event_channel.h"
#include "agent/vars.h"
#include "config/config.h"
#include "driven_program_settings.h"
#include "events/launch.h"
#include "metrics/global_tags.h"
#include "platform/thread_group.h"
#include "testkit/agent_ids.h"
#include "testkit/eventually.h"
#include "testkit/log_recorder.h"
#include "testkit/ws_server.h"

namespace {

using namespace std::chrono_literals;

using testkit::kUuid;

using SharedLogger = testkit::LogRecorder;
using testkit::eventually;

class ProgramLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::ServiceErrorEncounter.rearm();
    agent::ServiceReloadWaiting.rearm();
    agent::ServiceUnauthorized.rearm();
    agent::ServiceConfig.name = "agent";
    auto logger = std::make_unique<SharedLogger>();
    log_ = logger.get();
    agent::setServiceLogger(std::move(logger));
    server_.answerPlainRequests([this](const testkit::RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      ++healthCount_;
      healthToken_ = r.header("X-Tarvelo-Token");
      return testkit::Reply{health_.load(), {}, ""};
    });
    auto cfg = std::make_shared<config::Config>();
    cfg->Token = "token-123456789";
    cfg->UUID = *platform::Uuid::parse(kUuid);
    cfg->Debug = true;
    cfg->URL.API = "http://127.0.0.1:" + std::to_string(server_.port());
    cfg->Interval = {1h, 1h, 1h};
    agent::setAppConfig(cfg);
  }

  void TearDown() override {
    stopServing();
    program_.reset();
    agent::setServiceLogger(platform::makeConsoleLogger());
  }

  agent::ProgramSettings settings() {
    agent::ProgramSettings s = agent_test::drivenProgramSettings(clock_);
    s.onUnauthorized = [this] { unauthorized_ = true; };
    s.handlers["rmm"];  // the namespace must exist for its connect to be asked
    return s;
  }

  agent::Execution recorder(const std::string& name) {
    return [this, name](agent::ExecTime) {
      std::lock_guard lock(mutex_);
      runs_.push_back(name);
    };
  }

  agent::Executions allExecutions() {
    return {recorder("update"), recorder("inventory"), recorder("config"), recorder("metrics")};
  }

  void start(agent::ProgramSettings s, agent::Executions e) {
    program_ = std::make_unique<agent::Program>(std::move(s), std::move(e));
    ASSERT_TRUE(program_->Start().ok());
  }

  // Plays the server's side of a channel's start: acknowledges "M" and
  // answers the connect of "rmm".
  void serveChannelStart() {
    ASSERT_TRUE(server_.waitForClient());
    auto m = server_.nextFrame();
    ASSERT_TRUE(m && m->payload == "M");
    server_.sendText("A1");
    auto connect = server_.nextFrame();
    ASSERT_TRUE(connect);
    server_.sendText(connect->payload.substr(0, connect->payload.find(';')) + ";;;;;;");
    ASSERT_TRUE(eventually([&] { return program_->routinesRunning(); }));
  }

  // Serves every channel start from now on, on a thread of its own; while
  // the routines run, `whileRunning` is called over and over.
  void autoServe(std::function<void()> whileRunning = {}) {
    serving_ = std::thread([this, whileRunning] {
      std::size_t served = 0;
      while (!stopServing_) {
        if (server_.upgradeRequests().size() > served) {
          served = server_.upgradeRequests().size();
          auto m = server_.nextFrame(500ms);
          if (!m || m->payload != "M") continue;
          server_.trySendText("A1");
          auto connect = server_.nextFrame(500ms);
          if (!connect) continue;
          server_.trySendText(connect->payload.substr(0, connect->payload.find(';')) + ";;;;;;");
        } else if (whileRunning && program_->routinesRunning()) {
          whileRunning();
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  void stopServing() {
    stopServing_ = true;
    if (serving_.joinable()) serving_.join();
  }

  // Moves the clock and waits until `sleepers` waits on it are asleep again:
  // whatever was due has then been done.
  void advance(std::chrono::nanoseconds by, std::size_t sleepers) {
    clock_.advance(by);
    ASSERT_TRUE(clock_.settle(sleepers)) << clock_.sleeping() << " asleep, not " << sleepers;
  }

  // After a pause: waits until the routines and the announcer are gone and
  // the monitor alone sleeps, its health ticker set for after the pause.
  void settlePaused() {
    ASSERT_TRUE(eventually([&] {
      const auto names = platform::agentThreads().liveNames();
      return !program_->routinesRunning() &&
             std::count(names.begin(), names.end(), "announcer") == 0;
    }));
    ASSERT_TRUE(clock_.settle(1));
  }

  int checks() {
    std::lock_guard lock(mutex_);
    return healthCount_;
  }

  std::vector<std::string> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }

  platform::ManualClock clock_;
  testkit::WsServer server_;
  SharedLogger* log_ = nullptr;
  std::atomic<int> health_{200};
  int healthCount_ = 0;
  std::string healthToken_;
  std::atomic<bool> unauthorized_{false};
  std::mutex mutex_;
  std::vector<std::string> runs_;
  std::unique_ptr<agent::Program> program_;
  std::thread serving_;
  std::atomic<bool> stopServing_{false};
};

TEST_F(ProgramLoop, HealthyAtStartRunsTheOneOffsInOrderThenTheRoutinesAndTheChannel) {
  auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
  cfg->Metrics = true;
  agent::setAppConfig(cfg);
  auto s = settings();
  s.readyDelay = 50ms;
  start(s, allExecutions());
  serveChannelStart();
  // The monitor, three routines and the announcer wait on the clock; then
  // the ready delay passes.
  ASSERT_TRUE(clock_.settle(5));
  clock_.advance(50ms);
  // The one-offs ran on the monitor's thread before the channel opened; the
  // periodic runs come an interval (an hour) later.
  EXPECT_EQ(runs(), (std::vector<std::string>{"update", "inventory", "config"}));
  EXPECT_EQ(program_->routineNames(), (std::vector<std::string>{"inventory", "metrics", "update"}));
  const auto upgrade = server_.upgradeRequests().back();
  EXPECT_EQ(upgrade.target, std::string("/rmm/ws/") + kUuid);
  EXPECT_EQ(upgrade.header("X-Tarvelo-Token"), "token-123456789");
  auto ready = server_.nextFrame();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload, ";rmm;;ready;0;0;");
  // Before any inventory: no host name, a workstation.
  EXPECT_EQ(
      metrics::GlobalTags(),
      (metrics::Tags{
          {"host", ""}, {"id", kUuid}, {"os_type", "workstation"}, {"token", "token-123456789"}}));
  EXPECT_EQ(log_->count("I [HEALTH] healthcheck success, starting routines..."), 1);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(healthToken_, "token-123456789");
}

TEST_F(ProgramLoop, MetricTagsComeFromTheLastReportAndOnlyWithMetricsOn) {
  metrics::setGlobalTag("host", "untouched");
  start(settings(), allExecutions());  // metrics off
  serveChannelStart();
  EXPECT_EQ(metrics::GlobalTags()["host"], "untouched");
  program_.reset();

  auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
  cfg->Metrics = true;
  agent::setAppConfig(cfg);
  auto s = settings();
  s.hostIdentity = [] { return std::pair<std::string, bool>{"box", true}; };
  start(s, allExecutions());
  serveChannelStart();
  EXPECT_EQ(metrics::GlobalTags()["host"], "box");
  EXPECT_EQ(metrics::GlobalTags()["os_type"], "server");
}

TEST_F(ProgramLoop, DisabledSwitchesAndEmptySlotsStartNothing) {
  auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
  cfg->AutoUpdateDisabled = true;  // and metrics off
  agent::setAppConfig(cfg);
  agent::Executions e = allExecutions();
  e.config = nullptr;  // not built: runs nothing
  start(settings(), e);
  serveChannelStart();
  EXPECT_EQ(runs(), std::vector<std::string>{"inventory"});
  EXPECT_EQ(program_->routineNames(), std::vector<std::string>{"inventory"});
}

// Two raises fold into one handling; the pause closes the channel without
// "ready", and the next healthy tick starts everything anew.
TEST_F(ProgramLoop, AnErrorPausesOnceAndTheNextHealthyCheckStartsAgain) {
  auto s = settings();
  s.readyDelay = 30s;
  start(s, allExecutions());
  serveChannelStart();
  health_ = 500;
  agent::ServiceErrorEncounter.raise();
  agent::ServiceErrorEncounter.raise();
  ASSERT_TRUE(server_.waitForDisconnect());
  EXPECT_TRUE(eventually([&] { return !program_->routinesRunning(); }));
  EXPECT_TRUE(program_->routineNames().empty());
  EXPECT_EQ(log_->count("W [HEALTH] error encounter, pausing routines..."), 1);
  EXPECT_EQ(log_->count("I [DEBUG] routine 'inventory' successfully paused"), 1);
  EXPECT_EQ(log_->count("I [DEBUG] [WEBSOCKET] websocket closed"), 1);
  for (const auto& f : server_.receivedFrames()) EXPECT_NE(f.payload, ";rmm;;ready;0;0;");
  health_ = 200;
  clock_.advance(10s);
  serveChannelStart();
  EXPECT_EQ(server_.upgradeRequests().size(), 2u);
}

TEST_F(ProgramLoop, TheServerClosingTheChannelPausesAndAHealthCheckReopensIt) {
  start(settings(), allExecutions());
  serveChannelStart();
  server_.dropClient();
  EXPECT_TRUE(eventually(
      [&] { return log_->count("W [HEALTH] error encounter, pausing routines...") == 1; }));
  clock_.advance(10s);
  serveChannelStart();
  EXPECT_EQ(log_->count("W [HEALTH] error encounter, pausing routines..."), 1);
  EXPECT_EQ(log_->count("I [HEALTH] healthcheck success, starting routines..."), 2);
}

TEST_F(ProgramLoop, AChannelThatCannotOpenLeavesNoRoutineRunning) {
  server_.answerUpgradesWith("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  health_ = 200;
  auto s = settings();
  s.healthPeriod = 1h;  // one start only
  start(s, allExecutions());
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(log_->mutex);
    for (const auto& l : log_->lines)
      if (l.starts_with("E [WEBSOCKET] Echec pendant la communication avec le websocket: "))
        return true;
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return program_->routineNames().empty(); }));
  EXPECT_FALSE(program_->routinesRunning());
}

// 500 at start changes no counter; after the 13th failed tick check the
// period becomes the slow one (an hour here), so the checks stop at 14.
TEST_F(ProgramLoop, FailingChecksSlowDownAfterThirteenInARow) {
  health_ = 500;
  start(settings(), allExecutions());
  ASSERT_TRUE(clock_.settle(1));
  EXPECT_EQ(checks(), 1);
  for (int i = 0; i < 13; ++i) advance(10s, 1);
  EXPECT_EQ(checks(), 14);
  for (int i = 0; i < 20; ++i) advance(10s, 1);  // twenty normal periods
  EXPECT_EQ(checks(), 14);
  advance(1h - 200s, 1);
  EXPECT_EQ(checks(), 15);
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(server_.upgradeRequests().empty());
}

TEST_F(ProgramLoop, ARefusedTokenLogsTheMaskedTokenAndEndsTheMonitor) {
  health_ = 401;
  agent::ServiceConfigPath = "/opt/agent/config.yml";
  start(settings(), allExecutions());
  ASSERT_TRUE(program_->waitMonitorEnd(5s));
  EXPECT_TRUE(unauthorized_);
  EXPECT_EQ(log_->count("E [HEALTH] Your token: ****6789 is not authorize.\nStopping agent...\n"
                        "Please correct the token value in configuration file before "
                        "re-starting service.\n\nConfiguration file path is "
                        "'/opt/agent/config.yml'"),
            1);
  EXPECT_TRUE(runs().empty());
}

TEST_F(ProgramLoop, AReloadWhileIdleStartsWithoutCheckOrOneOffs) {
  health_ = 500;
  auto s = settings();
  s.healthPeriod = 1h;
  start(s, allExecutions());
  // The failed check raises the error event just after its answer; the idle
  // monitor absorbs it before it sleeps, or it would pause the reloaded
  // routines.
  ASSERT_TRUE(clock_.settle(1));
  ASSERT_EQ(checks(), 1);
  ASSERT_FALSE(agent::ServiceErrorEncounter.isRaised());
  agent::ServiceReloadWaiting.raise();
  serveChannelStart();
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(checks(), 1);
  EXPECT_EQ(log_->count("I [DEBUG] reload routines needed"), 1);
  EXPECT_TRUE(
      eventually([&] { return log_->count("I [DEBUG] routines reloaded successfully") == 1; }));
}

// After a pause the routines come back after a random delay within the
// jitter; health checks go on meanwhile without starting them twice.
TEST_F(ProgramLoop, RestartsAfterAPauseWaitARandomDelayWithinTheJitter) {
  auto s = settings();
  s.restartJitter = 60s;
  s.slowHealthPeriod = s.healthPeriod;  // many healthy checks in a row here
  start(s, allExecutions());
  serveChannelStart();  // the first start has no delay
  autoServe();
  std::set<long> delays;
  for (int round = 0; round < 10; ++round) {
    agent::ServiceErrorEncounter.raise();
    settlePaused();
    const auto upgrades = server_.upgradeRequests().size();
    advance(10s, 1);  // the healthy check: the start is now pending
    long waited = 0;
    while (server_.upgradeRequests().size() == upgrades) {
      ASSERT_LE(waited, 60) << "round " << round;
      clock_.advance(1s);
      ++waited;
      // A start asks for the channel; otherwise the monitor, alone, sleeps
      // again (a start registers its routines before they sleep).
      ASSERT_TRUE(eventually([&] {
        return server_.upgradeRequests().size() > upgrades ||
               (clock_.sleeping() == 1 && program_->routineNames().empty());
      }));
    }
    delays.insert(waited);
    ASSERT_TRUE(eventually([&] { return program_->routinesRunning(); }));
  }
  EXPECT_GT(delays.size(), 1u);
  // One start per pause, however many healthy checks came during the delays.
  EXPECT_EQ(server_.upgradeRequests().size(), 11u);
}

TEST_F(ProgramLoop, AnUnhealthyCheckCancelsThePendingStart) {
  auto s = settings();
  s.restartJitter = 1h;  // far beyond the checks below
  start(s, allExecutions());
  serveChannelStart();
  agent::ServiceErrorEncounter.raise();
  settlePaused();
  advance(10s, 1);  // healthy: a start is pending
  health_ = 500;
  advance(10s, 1);  // unhealthy: no more
  health_ = 200;
  advance(10s, 1);  // healthy: a new delay is drawn
  EXPECT_EQ(server_.upgradeRequests().size(), 1u);
  EXPECT_EQ(checks(), 4);
}

// A reload that comes while a delayed start is pending: from a configuration
// run the pause left behind on the event reader (dropped: that run reports to
// nobody), or from elsewhere (it starts the routines and the pending start is
// off). Either way one set of routines and one channel come back, and the
// next pause ends them all.

TEST_F(ProgramLoop, AReloadAndAPendingStartNeverStartTwoSets) {
  for (const bool fromReader : {true, false}) {
    SCOPED_TRACE(fromReader ? "reload from a run left behind" : "reload after the pause");
    auto live = [](const std::string& name) {
      const auto names = platform::agentThreads().liveNames();
      return std::count(names.begin(), names.end(), name);
    };
    std::mutex gate;
    std::unique_lock hold(gate);
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    auto s = settings();
    s.restartJitter = 60s;
    s.handlers["rmm"]["config"] = events::Launch([&](agent::ExecTime) {
      entered = true;
      std::lock_guard wait(gate);  // still in its request when the pause comes
      agent::ServiceReloadWaiting.raise();
      returned = true;
    });
    const std::size_t upgrades = server_.upgradeRequests().size();
    const int reloads = log_->count("I [DEBUG] reload routines needed");
    start(s, allExecutions());
    serveChannelStart();
    autoServe();
    if (fromReader) {
      ASSERT_TRUE(server_.sendText("$c;rmm;;config;0;0;"));
      ASSERT_TRUE(eventually([&] { return entered.load(); }));
    }
    agent::ServiceErrorEncounter.raise();
    settlePaused();
    ASSERT_TRUE(eventually([&] { return live("channel") == 0; }));
    advance(10s, 1);  // healthy: a start is pending
    if (fromReader) {
      hold.unlock();
      ASSERT_TRUE(eventually([&] { return returned.load(); }));
    } else {
      agent::ServiceReloadWaiting.raise();
      ASSERT_TRUE(eventually([&] { return program_->routinesRunning(); }));
    }
    // Past the longest delay, a second at a time, one start at most.
    for (int second = 0; second < 70; ++second) {
      clock_.advance(1s);
      // Asleep again: the monitor, and while they run two routines and the
      // announcer.
      ASSERT_TRUE(eventually([&] {
        return clock_.sleeping() == (program_->routinesRunning() ? 4u : 1u);
      })) << "second "
          << second;
      ASSERT_LE(live("channel"), 1) << "second " << second;
      ASSERT_LE(live("inventory"), 1) << "second " << second;
    }
    EXPECT_TRUE(program_->routinesRunning());
    EXPECT_EQ(server_.upgradeRequests().size(), upgrades + 2);
    EXPECT_EQ(log_->count("I [DEBUG] reload routines needed"), reloads + (fromReader ? 0 : 1));
    // The next pause ends everything that runs: no set was left without it.
    agent::ServiceErrorEncounter.raise();
    settlePaused();
    EXPECT_TRUE(eventually(
        [&] { return live("channel") == 0 && live("inventory") == 0 && live("update") == 0; }));
    if (hold.owns_lock()) hold.unlock();
    program_.reset();
    stopServing();
    stopServing_ = false;
  }
}

// A routine stuck in its run does not hold the monitor: the pause gives up
// after its bound, reports it once, and the next start runs without it; what
// the stuck run reports when it finally returns is dropped.
TEST_F(ProgramLoop, AStuckRoutineIsLeftBehindAndNeverRunsTwiceAtOnce) {
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<int> inventoryRuns{0};
  auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
  cfg->AutoUpdateDisabled = true;
  cfg->Interval = {1h, 10s, 1h};  // update, inventory, metrics
  agent::setAppConfig(cfg);
  agent::Executions e = allExecutions();
  // Runs: the start's one-off, then the routine's first tick, which gets
  // stuck; the one-offs of later starts return at once.
  e.inventory = [&](agent::ExecTime) {
    if (++inventoryRuns != 2) return;
    std::lock_guard wait(gate);
    agent::ServiceErrorEncounter.raise();  // a report that comes too late
  };
  start(settings(), e);
  serveChannelStart();
  ASSERT_TRUE(clock_.settle(3));  // monitor, inventory routine, announcer
  clock_.advance(10s);            // the routine's tick: it gets stuck
  ASSERT_TRUE(eventually([&] { return inventoryRuns.load() == 2; }));
  autoServe();
  agent::ServiceErrorEncounter.raise();
  // The pause ends the announcer; the monitor alone waits for the routine.
  ASSERT_TRUE(eventually([&] {
    const auto names = platform::agentThreads().liveNames();
    return std::count(names.begin(), names.end(), "announcer") == 0 &&
           log_->count("W [HEALTH] error encounter, pausing routines...") == 1;
  }));
  ASSERT_TRUE(clock_.settle(1));
  // The pause gives up on it; the health check due by then starts the
  // routines again.
  clock_.advance(30s);
  ASSERT_TRUE(eventually([&] {
    return log_->count(
               "E [ERROR] routine 'inventory' still running after 30s: left behind, "
               "its result will be dropped") == 1;
  }));
  ASSERT_TRUE(eventually([&] { return program_->routinesRunning(); }));
  ASSERT_TRUE(clock_.settle(3));
  advance(10s, 3);                     // the new routine's tick: its predecessor still runs
  EXPECT_EQ(inventoryRuns.load(), 3);  // the second start's one-off only
  hold.unlock();                       // the stuck run returns and reports
  auto inventories = [] {
    const auto names = platform::agentThreads().liveNames();
    return std::count(names.begin(), names.end(), "inventory");
  };
  ASSERT_TRUE(eventually([&] { return inventories() == 1; }));
  ASSERT_TRUE(clock_.settle(3));
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
  EXPECT_TRUE(program_->routinesRunning());
  EXPECT_EQ(log_->count("W [HEALTH] error encounter, pausing routines..."), 1);
}

TEST_F(ProgramLoop, AnExceptionInARoutineIsReportedAndPausesTheRoutines) {
  auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
  cfg->Interval = {1h, 10s, 1h};
  agent::setAppConfig(cfg);
  agent::Executions e = allExecutions();
  e.inventory = [first = std::make_shared<bool>(true)](agent::ExecTime) {
    if (*first) {
      *first = false;
      return;
    }
    throw std::runtime_error("boom");
  };
  start(settings(), e);
  serveChannelStart();
  clock_.advance(10s);
  EXPECT_TRUE(eventually([&] { return !program_->routinesRunning(); }));
  EXPECT_EQ(log_->count("E [ERROR] routine 'inventory' failed: boom"), 1);
  EXPECT_EQ(log_->count("W [HEALTH] error encounter, pausing routines..."), 1);
}

// The runs made at a start are on the monitor's own thread: one that throws
// is a failed run like any other, never the end of the control loop.
TEST_F(ProgramLoop, AnExceptionInARunAtTheStartIsAFailedRunAndTheLoopGoesOn) {
  agent::Executions e = allExecutions();
  e.config = [this, first = std::make_shared<bool>(true)](agent::ExecTime) {
    if (*first) {
      *first = false;
      throw std::runtime_error("boom");
    }
    std::lock_guard lock(mutex_);
    runs_.push_back("config");
  };
  start(settings(), e);
  // The start goes on to its channel; the failure then pauses it at once.
  autoServe();
  ASSERT_TRUE(eventually(
      [&] { return log_->count("W [HEALTH] error encounter, pausing routines...") == 1; }));
  EXPECT_EQ(log_->count("E [ERROR] routine 'config' failed: boom"), 1);
  settlePaused();
  clock_.advance(10s);  // the health check that follows a pause starts again
  EXPECT_TRUE(eventually(
      [&] { return program_->routinesRunning() && server_.upgradeRequests().size() == 2; }));
  EXPECT_EQ(runs(),
            (std::vector<std::string>{"update", "inventory", "update", "inventory", "config"}));
  EXPECT_EQ(log_->count("W [HEALTH] error encounter, pausing routines..."), 1);
}

TEST(EventChannelUrl, MapsTheApiUrl) {
  struct Case {
    const char* api;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/rmm/ws/U"},
      {"https://api.example.test/base/", "wss://api.example.test/base//rmm/ws/U"},
      {"HTTPS://api.example.test", "HTTPS://api.example.test/rmm/ws/U"},
      {"api.example.test", "api.example.test/rmm/ws/U"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::eventChannelUrl(c.api, "U"), c.want) << c.api;
}

}  // namespace

namespace {

// Either handler may run first; both run. Error first: pause, then a simple
// start. Reload first: a simple start, then the pause, and the next healthy
// check starts again. Either way one warning, one reload, running at the end.
TEST_F(ProgramLoop, AnErrorAndAReloadRaisedTogetherBothRun) {
  start(settings(), allExecutions());
  serveChannelStart();
  autoServe();
  agent::ServiceErrorEncounter.raise();
  agent::ServiceReloadWaiting.raise();
  // Waits for the pause too: when the reload is handled first, the routines
  // run again before the error has been seen.
  EXPECT_TRUE(eventually([&] {
    clock_.advance(10s);  // the health check that follows a pause
    return log_->count("I [DEBUG] routines reloaded successfully") == 1 &&
           log_->count("W [HEALTH] error encounter, pausing routines...") == 1 &&
           program_->routinesRunning();
  }));
  EXPECT_EQ(log_->count("W [HEALTH] error encounter, pausing routines..."), 1);
  EXPECT_EQ(log_->count("I [DEBUG] reload routines needed"), 1);
}

TEST_F(ProgramLoop, A304IsHealthyAndTicksDoNothingWhileRunning) {
  health_ = 304;
  start(settings(), allExecutions());
  serveChannelStart();
  // The monitor, two routines and the announcer wait on the clock.
  ASSERT_TRUE(clock_.settle(4));
  for (int i = 0; i < 10; ++i) advance(10s, 4);  // ten health periods
  EXPECT_EQ(checks(), 1);
  EXPECT_TRUE(program_->routinesRunning());
}

// Everything at once, for the thread sanitizer: the monitor, three routines
// ticking every millisecond, the channel, and "config" events that replace
// AppConfig and ask for reloads, each of which reopens the channel.
TEST_F(ProgramLoop, RoutinesChannelAndConfigEventsAtOnce) {
  auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
  cfg->Metrics = true;
  cfg->Debug = false;
  cfg->Interval = {1ms, 1ms, 1ms};
  agent::setAppConfig(cfg);
  std::atomic<int> ticks{0};
  auto reader = [&](agent::ExecTime) {
    if (!agent::AppConfig()->Token.empty()) ++ticks;
  };
  auto s = settings();
  // Real time on purpose: this one is about threads racing, not periods.
  s.clock = &platform::systemClock();
  s.healthPeriod = 20ms;
  s.readyDelay = 1ms;
  // A start under way when the test stops waits for its answers at most this
  // long (a connect the serving thread missed gets none).
  s.answerWait = 1s;
  s.handlers["rmm"]["config"] = events::Launch([](agent::ExecTime) {
    auto next = std::make_shared<config::Config>(*agent::AppConfig());
    next->Supervisor = !next->Supervisor;
    agent::setAppConfig(next);
    agent::ServiceReloadWaiting.raise();
  });
  start(s, {reader, reader, reader, reader});

  autoServe([this] {
    server_.trySendText("$c;rmm;;config;0;0;");
    std::this_thread::sleep_for(5ms);
  });
  std::this_thread::sleep_for(1500ms);
  // A loaded machine may not have got that far yet in the time above.
  EXPECT_TRUE(
      eventually([&] { return ticks.load() > 0 && server_.upgradeRequests().size() > 1; }, 20s))
      << ticks.load() << " routine runs, " << server_.upgradeRequests().size() << " upgrades";
  // Stopped while still served, so a start under way ends at once.
  ASSERT_TRUE(program_->Stop().ok());
  EXPECT_TRUE(program_->waitMonitorEnd(10s));
  stopServing();
}

}  // namespace
