// The real agent executable, run as "standalone", against the local
// management API in this process: health check, event channel, a task
// answered, a configuration change on the server adopted, a refused token.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "devserver/dev_server.h"
#include "devserver/event_channel.h"
#include "platform/host/process.h"
#include "testkit/agent_ids.h"
#include "testkit/eventually.h"
#include "testkit/fake_path.h"
#include "testkit/log_recorder.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

using testkit::kUuid;

// The agent is a whole process starting up (its inventory run first, with
// ten tries of the public address): give it longer than in-process waits,
// long enough for a machine busy with other tests.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  return testkit::eventually(pred, limit);
}

class AgentLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // The refused token asks the service manager to stop the service: it
    // must reach a recorder, never this machine's init system.
    fakes_.addRecorder("systemctl");
    devserver::Options options;
    options.token = "dev-token";
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      serverLines_ += line + "\n";
    };
    server_ = std::make_unique<devserver::DevServer>(options);
    channel_ = std::make_unique<devserver::EventChannel>(*server_);
    ASSERT_TRUE(server_->start().ok());
    exe_ = (dir_ / "tarvelo-loop-test-agent").string();
    fs::copy_file(TARVELO_AGENT_BIN, exe_);
  }

  void TearDown() override {
    stopAgent();
    channel_.reset();
    server_.reset();
  }

  void writeConfig(const std::string& token) {
    dir_.write("config.yml", "token: " + token + "\nuuid: " + kUuid +
                                 "\ndebug: true\nurl:\n  api: " + server_->url() +
                                 "\n  metrics: http://127.0.0.1:9\n");
  }

  // Runs the agent in the background; its exit code lands in `code_`.
  void startAgent() {
    std::filesystem::remove(dir_ / "pid");
    {
      std::lock_guard lock(mutex_);
      done_ = false;
      result_.clear();
    }
    // The public-address lookup would reach out to the internet: every
    // HTTPS request goes to a proxy that refuses, the local API stays direct.
    // In its own directory, as the service runs it: debug on writes
    // inventory.json into the working directory.
    const std::string script =
        "cd '" + dir_.path().string() +
        "' && HTTPS_PROXY=http://127.0.0.1:" + std::to_string(noProxy_.port()) +
        " https_proxy= NO_PROXY=127.0.0.1,localhost"
        " TARVELO_READY_DELAY=100ms TARVELO_RESTART_JITTER=0s " +
        extraEnv_ + " \"$0\" standalone 2>'" + errFile() + "' & echo $! >'" +
        (dir_ / "pid").string() + "'; wait $!; echo \"code=$?\"";
    runner_ = std::thread([this, script] {
      auto res = platform::runCombined("sh", {"-c", script, exe_});
      std::lock_guard lock(mutex_);
      result_ = res.output;
      done_ = true;
    });
    ASSERT_TRUE(eventually([&] { return !testkit::readFile(dir_ / "pid").empty(); }));
  }

  void stopAgent() {
    if (!runner_.joinable()) return;
    if (!finished()) {
      const std::string pid = testkit::readFile(dir_ / "pid");
      (void)platform::runCombined("sh", {"-c", "kill -TERM " + pid});
    }
    runner_.join();
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::string result() {
    std::lock_guard lock(mutex_);
    return result_;
  }
  std::string errFile() const { return (dir_ / "agent.err").string(); }
  std::string agentLog() const { return testkit::readFile(errFile()); }
  bool agentLogged(const std::string& part) const {
    return agentLog().find(part) != std::string::npos;
  }

  testkit::FakePath fakes_;
  // More NAME=value words for the agent's environment.
  std::string extraEnv_;
  testkit::RefusingPort noProxy_;
  testkit::TempDir dir_;
  std::string exe_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<devserver::EventChannel> channel_;
  std::thread runner_;
  std::mutex mutex_;
  std::string serverLines_;
  std::string result_;
  bool done_ = false;
};

}  // namespace

TEST_F(AgentLoop, HealthyApiGivesAChannelThatRunsTasksAndAdoptsTheServersConfiguration) {
  writeConfig("dev-token");
  startAgent();
  ASSERT_TRUE(eventually([&] { return !channel_->connectedAgents().empty(); })) << agentLog();
  EXPECT_TRUE(agentLogged("[HEALTH] healthcheck success, starting routines..."));
  // The server had no configuration for this agent: the start uploaded ours.
  ASSERT_TRUE(eventually([&] { return server_->config(kUuid).has_value(); }));
  EXPECT_NE(server_->config(kUuid)->find("\"token\":\"dev-token\""), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return serverLines_.find("ready") != std::string::npos;
  }));

  // The start's inventory run posted the report before the channel opened.
  ASSERT_TRUE(server_->lastReport(kUuid).has_value());
  EXPECT_NE(server_->lastReport(kUuid)->find("\"os_category\":\"linux\""), std::string::npos);

  auto answer = channel_->sendTask(kUuid, "command", R"({"data":"echo hello"})", 10s);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_FALSE(answer->error);
  EXPECT_EQ(answer->answer, "hello\n");

  // A change made on the server reaches config.yml with the next "config"
  // event, and the routines restart with a new channel.
  server_->setConfig(kUuid, R"({"interval":{"inventory":7200000000000}})");
  // The agent never answers a "config" event: the short wait only sends it.
  (void)channel_->sendTask(kUuid, "config", "", 10ms);
  EXPECT_TRUE(eventually([&] {
    return testkit::readFile(dir_ / "config.yml").find("inventory: 2h0m0s") != std::string::npos;
  })) << testkit::readFile(dir_ / "config.yml");
  const std::string file = testkit::readFile(dir_ / "config.yml");
  EXPECT_NE(file.find("token: dev-token"), std::string::npos) << file;
  EXPECT_NE(file.find(kUuid), std::string::npos) << file;
  EXPECT_TRUE(eventually([&] { return agentLogged("[DEBUG] routines reloaded successfully"); }))
      << agentLog();
  ASSERT_TRUE(eventually([&] { return !channel_->connectedAgents().empty(); }));
  auto again = channel_->sendTask(kUuid, "command", R"({"data":"echo again"})", 10s);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->answer, "again\n");

  stopAgent();
  EXPECT_EQ(result(), "code=0\n");
  EXPECT_TRUE(agentLogged("stopped successfully"));
}

TEST_F(AgentLoop, ARefusedTokenEndsTheAgentWithCodeOneAndTheMaskedToken) {
  writeConfig("stale-token-1234");
  startAgent();
  ASSERT_TRUE(eventually([&] { return finished(); })) << agentLog();
  EXPECT_EQ(result(), "code=1\n");
  const std::string log = agentLog();
  EXPECT_NE(log.find("[HEALTH] Your token: "), std::string::npos) << log;
  EXPECT_NE(log.find(" is not authorize.\nStopping tarvelo-loop-test-agent...\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("stale-token"), std::string::npos) << "token in the clear: " << log;
  EXPECT_TRUE(channel_->connectedAgents().empty());
}

// Under systemd the agent's own "systemctl stop" comes back to it as a
// terminate signal while systemctl waits for it to end; the exit code must
// still be the refused token's 1, and nothing but the stop follows its entry.
TEST_F(AgentLoop, ARefusedTokenEndsWithCodeOneWhenTheStopComesBackAsASignal) {
  fakes_.add("systemctl",
             "echo \"$*\" >>\"$LOG\"\n"
             "if [ \"$1\" = stop ]; then\n"
             "  pid=$(cat '" +
                 (dir_ / "pid").string() +
                 "')\n"
                 "  kill -TERM \"$pid\"\n"
                 "  while kill -0 \"$pid\" 2>/dev/null; do sleep 0.02; done\n"
                 "fi\n");
  writeConfig("stale-token-1234");
  extraEnv_ = "TARVELO_INIT_SYSTEM=systemd";
  startAgent();
  ASSERT_TRUE(eventually([&] { return finished(); })) << agentLog();
  EXPECT_EQ(result(), "code=1\n") << agentLog();
  EXPECT_NE(fakes_.calls("systemctl").find("stop tarvelo-loop-test-agent"), std::string::npos);
  const std::string log = agentLog();
  const auto refused = log.find("is not authorize.");
  ASSERT_NE(refused, std::string::npos) << log;
  const std::string after = log.substr(refused);
  EXPECT_NE(after.find("stopped successfully"), std::string::npos) << log;
  EXPECT_EQ(after.find("[HEALTH]", 1), std::string::npos) << log;
  EXPECT_EQ(after.find("E: "), std::string::npos) << log;
}

// Stopping must never crash or hang, whatever the agent is doing: here with
// its channel connected and a task running, at a slightly different moment
// each round. TARVELO_STOP_ROUNDS sets the number of rounds (a thousand for
// a long run under the address sanitizer).
TEST_F(AgentLoop, StoppedWithTheChannelUpAndATaskRunningEndsCleanly) {
  const char* env = std::getenv("TARVELO_STOP_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 10;
  writeConfig("dev-token");
  for (int i = 0; i < rounds; ++i) {
    startAgent();
    ASSERT_TRUE(eventually([&] { return !channel_->connectedAgents().empty(); })) << agentLog();
    // Only sent: the agent is stopped long before the answer.
    (void)channel_->sendTask(kUuid, "command", R"({"data":"sleep 2"})", 1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 5));
    stopAgent();
    const std::string log = agentLog();
    ASSERT_EQ(result(), "code=0\n") << "round " << i << ": " << log;
    ASSERT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    ASSERT_EQ(log.find("runtime error"), std::string::npos) << log;
    ASSERT_TRUE(eventually([&] { return channel_->connectedAgents().empty(); }))
        << "the channel outlived the agent";
  }
}
