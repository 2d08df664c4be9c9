#include "devserver/dev_server.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "devserver/upgrade.h"
#include "platform/net/gzip.h"
#include "platform/net/http_client.h"
#include "testkit/agent_ids.h"
#include "webreq/call_outcome.h"
#include "webreq/webreq.h"

using webreq::CallOutcome;

namespace {

using testkit::kUuid;

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    options.token = "dev-token";
    options.version = "v9.9.9";
    options.updateUrl = "http://127.0.0.1:1/agent_GOOS_GOARCH";
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }

  void start() {
    server = std::make_unique<devserver::DevServer>(options);
    ASSERT_TRUE(server->start().ok());
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(mutex);
    return lines;
  }

  // A request as any client could send it, without webreq's conventions.
  platform::HttpResponse raw(const std::string& method, const std::string& path,
                             std::optional<std::string> body = std::nullopt,
                             std::vector<std::pair<std::string, std::string>> headers = {
                                 {devserver::kTokenHeader, "dev-token"}}) {
    platform::HttpRequest req;
    req.method = method;
    req.url = server->url() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto res = platform::httpRequest(req);
    EXPECT_TRUE(res.ok()) << res.error().message;
    return res.ok() ? *res : platform::HttpResponse{};
  }

  devserver::Options options;
  std::unique_ptr<devserver::DevServer> server;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(DevServerTest, ServesTheAgentsCallsEndToEnd) {
  start();
  const std::string api = server->url();
  const std::string token = "dev-token";

  auto health = webreq::apiGet(api, "/rmm/health", token);
  EXPECT_TRUE(health.ok()) << health.error().message;

  // A new agent: no configuration yet, so it uploads its own (gzip).
  auto none = webreq::apiGet(api, "/rmm/config/" + kUuid, token);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none->statusCode, 204);
  const nlohmann::ordered_json config = {{"token", token}, {"uuid", kUuid}, {"debug", false}};
  auto upload = webreq::apiPost(api, "/rmm/config/" + kUuid, token, config);
  EXPECT_TRUE(upload.ok()) << upload.error().message;
  EXPECT_EQ(server->config(kUuid), config.dump());

  // The stored copy comes back; upper-case UUIDs name the same agent.
  auto fetched = webreq::apiGet(api, "/rmm/config/" + kUuid, token);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  EXPECT_EQ(fetched->statusCode, 200);
  EXPECT_EQ(fetched->body, config.dump());
  server->setConfig("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", R"({"debug":true})");
  EXPECT_EQ(webreq::apiGet(api, "/rmm/config/" + kUuid, token)->body, R"({"debug":true})");

  auto report =
      webreq::apiPost(api, "/rmm/report/" + kUuid, token, {{"hostname", "box"}, {"cpu", nullptr}});
  EXPECT_TRUE(report.ok()) << report.error().message;
  EXPECT_EQ(server->lastReport(kUuid), R"({"hostname":"box","cpu":null})");
  auto seen = raw("GET", "/dev/reports/" + kUuid, std::nullopt, {});
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, R"({"hostname":"box","cpu":null})");

  auto update = webreq::apiGet(api, "/rmm/update", token);
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->body, R"({"version":"v9.9.9","url":"http://127.0.0.1:1/agent_GOOS_GOARCH"})");

  const std::vector<std::string> want = {
      "GET /rmm/health 200 healthy",
      "GET /rmm/config/" + kUuid + " 204 no config stored",
      "POST /rmm/config/" + kUuid + " 200 config stored (" + std::to_string(config.dump().size()) +
          " bytes), gzip body",
      "GET /rmm/config/" + kUuid + " 200 config sent (" + std::to_string(config.dump().size()) +
          " bytes)",
      "GET /rmm/config/" + kUuid + " 200 config sent (14 bytes)",
      "POST /rmm/report/" + kUuid + " 200 report stored (29 bytes) from box, gzip body",
      "GET /dev/reports/" + kUuid + " 200 report sent (29 bytes)",
      "GET /rmm/update 200 version v9.9.9",
  };
  EXPECT_EQ(logLines(), want);
}

TEST_F(DevServerTest, AnswersJsonAndGzipWhenAccepted) {
  start();
  auto plain = raw("GET", "/rmm/health");
  EXPECT_EQ(plain.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(plain.body, R"({"status":"ok"})");

  platform::HttpRequest req;
  req.url = server->url() + "/rmm/health";
  req.headers = {{devserver::kTokenHeader, "dev-token"}, {"Accept-Encoding", "gzip"}};
  req.decoding = platform::HttpDecoding::Raw;
  auto packed = platform::httpRequest(req);
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(packed->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(platform::gzipDecompress(packed->body).value(), R"({"status":"ok"})");
}

TEST_F(DevServerTest, RefusesAWrongOrMissingToken) {
  start();
  struct Case {
    const char* method;
    std::string path;
  } cases[] = {{"GET", "/rmm/health"},
               {"GET", "/rmm/config/" + kUuid},
               {"POST", "/rmm/config/" + kUuid},
               {"POST", "/rmm/report/" + kUuid},
               {"GET", "/rmm/update"}};
  for (const auto& c : cases) {
    for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{devserver::kTokenHeader, "wrong"}}, {{devserver::kTokenHeader, ""}}}) {
      auto res = raw(c.method, c.path, std::string("{}"), headers);
      EXPECT_EQ(res.status, 401) << c.method << " " << c.path;
    }
  }
  EXPECT_FALSE(server->config(kUuid));
  EXPECT_FALSE(server->lastReport(kUuid));
}

TEST_F(DevServerTest, BadRequestsGetClearAnswers) {
  start();
  const std::string notGzip = "{\"a\":1}";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    bool gzipHeader;
    int status;
  } cases[] = {
      {"bad uuid", "GET", "/rmm/config/not-a-uuid", std::nullopt, false, 400},
      {"bad json config", "POST", "/rmm/config/" + kUuid, "{\"a\":", false, 400},
      {"config not an object", "POST", "/rmm/config/" + kUuid, "[1,2]", false, 400},
      {"bad json report", "POST", "/rmm/report/" + kUuid, "nope", false, 400},
      {"gzip header, plain body", "POST", "/rmm/report/" + kUuid, notGzip, true, 400},
      {"report by GET", "GET", "/rmm/report/" + kUuid, std::nullopt, false, 405},
      {"health by POST", "POST", "/rmm/health", "{}", false, 405},
      {"unknown path", "GET", "/rmm/nothing", std::nullopt, false, 404},
      {"no report yet", "GET", "/dev/reports/" + kUuid, std::nullopt, false, 404},
      {"event channel without upgrade", "GET", "/rmm/ws/" + kUuid, std::nullopt, false, 404},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {devserver::kTokenHeader, "dev-token"}};
    if (c.gzipHeader) headers.emplace_back("Content-Encoding", "gzip");
    auto res = raw(c.method, c.path, c.body, headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(res.body.find("\"error\""), std::string::npos) << c.name << ": " << res.body;
  }
  EXPECT_FALSE(server->config(kUuid));
  EXPECT_FALSE(server->lastReport(kUuid));
}

TEST_F(DevServerTest, HandsEventChannelUpgradesToTheExtension) {
  std::mutex seenMutex;
  std::vector<std::string> seen;
  server = std::make_unique<devserver::DevServer>(options);
  setUpgradeHandler(*server, [&](boost::asio::ip::tcp::socket socket, devserver::HttpRequest req) {
    {
      std::lock_guard lock(seenMutex);
      seen.push_back(std::string(req.target()));
    }
    // Stands in for the WebSocket handshake: the socket is ours now.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
        "Connection: close\r\n\r\n{\"taken\":true}";
    boost::system::error_code ignored;
    boost::asio::write(socket, boost::asio::buffer(answer), ignored);
  });
  ASSERT_TRUE(server->start().ok());

  auto upgrade = [&](const std::string& token) {
    return raw("GET", "/rmm/ws/" + kUuid, std::nullopt,
               {{devserver::kTokenHeader, token},
                {"Connection", "Upgrade"},
                {"Upgrade", "websocket"},
                {"Sec-WebSocket-Version", "13"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  };
  auto refused = upgrade("wrong");
  EXPECT_EQ(refused.status, 401);
  auto taken = upgrade("dev-token");
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "{\"taken\":true}");
  std::lock_guard lock(seenMutex);
  EXPECT_EQ(seen, std::vector<std::string>{"/rmm/ws/" + kUuid});
}

TEST_F(DevServerTest, ExtensionRoutesComeFirstAndSeeDecodedBodies) {
  options.log = nullptr;
  server = std::make_unique<devserver::DevServer>(options);
  server->addRoute("POST", "/dev/command/", [](const devserver::RouteRequest& r) {
    return devserver::RouteAnswer{202, R"({"echo":)" + r.body + "}", "queued"};
  });
  testing::internal::CaptureStdout();
  ASSERT_TRUE(server->start().ok());
  webreq::GzipSupport = true;
  auto res = webreq::POST(server->url() + "/dev/command/x", {}, {{"cmd", "uptime"}});
  server->stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(res.statusCode, 202);
  EXPECT_EQ(res.result, R"({"echo":{"cmd":"uptime"}})");
  EXPECT_EQ(out, "POST /dev/command/x 202 queued, gzip body\n");
}

TEST_F(DevServerTest, ListensOnLoopbackOnly) {
  for (const char* host : {"0.0.0.0", "192.0.2.1", "::", "localhost.invalid"}) {
    options.host = host;
    devserver::DevServer s(options);
    EXPECT_FALSE(s.start().ok()) << host;
  }
  options.host = "::1";
  devserver::DevServer v6(options);
  if (v6.start().ok()) {  // hosts without IPv6 skip this part
    EXPECT_EQ(v6.url(), "http://[::1]:" + std::to_string(v6.port()));
  }
}

}  // namespace
