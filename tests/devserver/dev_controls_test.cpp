// The local API's controls for trying the agent: the health answer switched
// and a configuration changed "on the server", both behind the token.

#include <gtest/gtest.h>

#include <cstdlib>

#include "devserver/dev_server.h"
#include "platform/net/http_client.h"
#include "testkit/agent_ids.h"

namespace {

using testkit::kUuid;

class DevControls : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    devserver::Options options;
    options.token = "dev-token";
    options.log = [](const std::string&) {};
    server_ = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(server_->start().ok());
  }

  int call(const std::string& method, const std::string& path, std::optional<std::string> body,
           const std::string& token = "dev-token") {
    platform::HttpRequest req;
    req.method = method;
    req.url = server_->url() + path;
    req.body = std::move(body);
    req.headers = {{devserver::kTokenHeader, token}};
    auto res = platform::httpRequest(req);
    EXPECT_TRUE(res.ok()) << res.error().message;
    return res.ok() ? res->status : 0;
  }

  std::unique_ptr<devserver::DevServer> server_;
};

}  // namespace

TEST_F(DevControls, TheHealthAnswerCanBeSwitched) {
  EXPECT_EQ(call("GET", "/rmm/health", std::nullopt), 200);
  for (int status : {500, 401, 200}) {
    EXPECT_EQ(call("PUT", "/dev/health", std::to_string(status)), 200) << status;
    EXPECT_EQ(call("GET", "/rmm/health", std::nullopt), status);
  }
  struct Case {
    const char* body;
    const char* token;
    int want;
  } refused[] = {
      {"404", "dev-token", 400},
      {"\"500\"", "dev-token", 400},
      {"", "dev-token", 400},
      {"500", "wrong", 401},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("PUT", "/dev/health", std::string(c.body), c.token), c.want) << c.body;
  }
  EXPECT_EQ(call("GET", "/dev/health", std::nullopt), 405);
  EXPECT_EQ(call("GET", "/rmm/health", std::nullopt), 200);
}

TEST_F(DevControls, AStoredConfigurationCanBeReplaced) {
  EXPECT_EQ(call("PUT", "/dev/config/" + kUuid, R"({"debug": true})"), 200);
  EXPECT_EQ(server_->config(kUuid), R"({"debug":true})");
  EXPECT_EQ(call("PUT", "/dev/config/" + kUuid, "[1]"), 400);
  EXPECT_EQ(call("PUT", "/dev/config/not-a-uuid", "{}"), 400);
  EXPECT_EQ(call("PUT", "/dev/config/" + kUuid, "{}", "wrong"), 401);
  EXPECT_EQ(call("POST", "/dev/config/" + kUuid, "{}"), 405);
  EXPECT_EQ(server_->config(kUuid), R"({"debug":true})");
}
