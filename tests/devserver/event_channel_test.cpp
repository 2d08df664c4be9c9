#include "devserver/event_channel.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "events/command.h"
#include "events/messaging/event_connection.h"
#include "platform/net/http_client.h"
#include "platform/thread_group.h"
#include "testkit/agent_ids.h"
#include "testkit/eventually.h"

namespace {

using namespace std::chrono_literals;

using testkit::kUuid;

class EventChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    devserver::Options options;
    options.token = "dev-token";
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    server_ = std::make_unique<devserver::DevServer>(options);
    channel_ = std::make_unique<devserver::EventChannel>(*server_);
    ASSERT_TRUE(server_->start().ok());
  }

  void TearDown() override {
    if (agent_) agent_->Close();
    agent_.reset();
    platform::agentThreads().waitFor(std::chrono::steady_clock::now() + 5s);
    channel_.reset();
    server_.reset();
  }

  platform::Result<std::shared_ptr<events::EventConnection>> open(const std::string& token) {
    platform::WsOptions ws;
    ws.handshakeTimeout = 2s;
    ws.headers.push_back({"X-Tarvelo-Token", token});
    events::NamespaceTable table;
    table["rmm"]["command"] = events::commandHandler({});
    const std::string url = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/rmm/ws/";
    return events::EventConnection::Open(url + kUuid, ws, table, 2s);
  }

  void connectAgent() {
    auto conn = open("dev-token");
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    agent_ = *conn;
    EXPECT_FALSE(agent_->connectionId().empty());
    auto ns = agent_->ConnectNamespace("rmm", 2s);
    ASSERT_TRUE(ns.ok()) << ns.error().message;
    rmm_ = *ns;
  }

  platform::HttpResponse http(const std::string& method, const std::string& path,
                              std::optional<std::string> body = std::nullopt,
                              std::optional<std::string> token = "dev-token") {
    platform::HttpRequest req;
    req.method = method;
    req.url = server_->url() + path;
    req.body = std::move(body);
    if (token) req.headers.push_back({"X-Tarvelo-Token", *token});
    auto res = platform::httpRequest(req);
    EXPECT_TRUE(res.ok()) << res.error().message;
    return res.ok() ? *res : platform::HttpResponse{};
  }

  bool logged(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<devserver::EventChannel> channel_;
  std::shared_ptr<events::EventConnection> agent_;
  std::shared_ptr<events::EventNamespace> rmm_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(EventChannelTest, AcknowledgesConnectsTheNamespaceAndRunsACommand) {
  connectAgent();
  EXPECT_EQ(channel_->connectedAgents(), std::vector<std::string>{kUuid});
  auto answer = channel_->sendTask(kUuid, "command", R"({"data":"echo hello world"})", 5s);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_FALSE(answer->error);
  EXPECT_EQ(answer->answer, "hello world\n");
  EXPECT_TRUE(logged("< \"M\""));
  EXPECT_TRUE(logged("> \"A"));
  EXPECT_TRUE(logged("_OnNamespaceConnect"));
  EXPECT_TRUE(logged("hello world"));

  EXPECT_TRUE(events::Emit(rmm_, "ready", ""));
  EXPECT_TRUE(testkit::eventually([&] { return logged("< \";rmm;;ready;0;0;\""); }));
}

TEST_F(EventChannelTest, TasksOverHttpAndOutputThatIsNotUtf8) {
  connectAgent();
  auto posted = http("POST", "/dev/task/" + kUuid, R"({"data":"printf 'a\\377b'; exit 2"})");
  ASSERT_EQ(posted.status, 202) << posted.body;
  const std::string token = nlohmann::json::parse(posted.body).at("token");
  platform::HttpResponse got;
  testkit::eventually([&] {
    got = http("GET", "/dev/answers/" + token);
    return got.status == 200;
  });
  ASSERT_EQ(got.status, 200) << got.body;
  const auto answer = nlohmann::json::parse(got.body);
  EXPECT_EQ(answer.at("event"), "command");
  EXPECT_EQ(answer.at("error"), false);
  EXPECT_EQ(answer.at("answer"),
            "a\xef\xbf\xbd"
            "bexit status 2");
  EXPECT_TRUE(logged("a\\xffbexit status 2"));
  // The session is still there.
  auto again = channel_->sendTask(kUuid, "command", R"({"data":"echo ok"})", 5s);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ(again->answer, "ok\n");

  auto declined = channel_->sendTask(kUuid, "command", "not json", 5s);
  ASSERT_TRUE(declined.ok());
  EXPECT_TRUE(declined->error);
  EXPECT_EQ(declined->answer, "execution not needed");
}

// Posting a task runs a command as root on the agent's host, so a local user
// without the token may neither post one nor read the answers.
TEST_F(EventChannelTest, TaskRoutesNeedTheToken) {
  connectAgent();
  for (std::optional<std::string> token : {std::optional<std::string>{}, {"wrong"}}) {
    EXPECT_EQ(http("POST", "/dev/task/" + kUuid, R"({"data":"touch pwned"})", token).status, 401);
    EXPECT_EQ(http("GET", "/dev/answers/$dev1", std::nullopt, token).status, 401);
  }
  EXPECT_FALSE(logged("touch pwned"));
}

TEST_F(EventChannelTest, RefusalsAndUnknownAgents) {
  auto wrongToken = open("not-the-token");
  ASSERT_FALSE(wrongToken.ok());
  EXPECT_NE(wrongToken.error().message.find("401"), std::string::npos)
      << wrongToken.error().message;
  EXPECT_EQ(http("POST", "/dev/task/" + kUuid, "{}").status, 404);
  EXPECT_EQ(http("GET", "/dev/answers/$dev999").status, 404);
  EXPECT_FALSE(channel_->sendTask(kUuid, "command", "{}", 1s).ok());
  // An agent that goes away is no longer listed.
  connectAgent();
  agent_->Close();
  EXPECT_TRUE(testkit::eventually([&] { return channel_->connectedAgents().empty(); }));
}

}  // namespace
