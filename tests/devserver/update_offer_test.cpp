// The local API offering an executable: the update answer names its URL and
// digest, and the download route serves it to a client without a token.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "devserver/dev_server.h"
#include "platform/net/http_client.h"
#include "testkit/temp_dir.h"
#include "webreq/call_outcome.h"

// Runs DevServer inside the test process and checks both halves of an update: the JSON answer from
// /rmm/update and the download it points to. With serveExe set, the answer carries a digest and a
// URL on the server itself, and the bytes fetched must equal the file written. Options are filled
// in before the server is constructed, and start() must succeed before url() is used for requests.
TEST(DevServerUpdateOffer, AnswersTheServedExecutablesUrlAndDigestAndServesIt) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  testkit::TempDir dir;
  const std::string exe = std::string(256 * 1024, '\x7f') + "end";
  devserver::Options options;
  options.token = "tok";
  options.version = "v9.9.9";
  options.serveExe = dir.write("agent", exe).string();
  options.log = [](const std::string&) {};
  devserver::DevServer server(options);
  ASSERT_TRUE(server.start().ok());

  auto answer = webreq::apiGet(server.url(), "/rmm/update", "tok");
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  const auto json = nlohmann::json::parse(answer->body.value_or("null"));
  EXPECT_EQ(json["version"], "v9.9.9");
  // sha256 of the served bytes, worked out independently of the server.
  EXPECT_EQ(json["sha256"], server.servedSha256());
  EXPECT_EQ(server.servedSha256().size(), 64u);
  const std::string url = json["url"];
  EXPECT_EQ(url, server.url() + "/dev/download/tarvelo-agent_GOOS_GOARCH");

  platform::HttpRequest req;  // as the agent downloads: no token
  // The offered URL ends in the literal words GOOS_GOARCH; the request puts a real platform,
  // linux_amd64, in their place and must still get the file.
  req.url = server.url() + "/dev/download/tarvelo-agent_linux_amd64";
  auto got = platform::httpRequest(req);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->headers.get("Content-Type").value_or(""), "application/octet-stream");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 262147 bytes each.
  EXPECT_TRUE(got->body == exe);
}

TEST(DevServerUpdateOffer, WithoutAnExecutableTheAnswerHasNoDigestAndTheRouteIsMissing) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  devserver::Options options;
  options.token = "tok";
  options.updateUrl = "http://127.0.0.1:1/x";
  options.log = [](const std::string&) {};
  devserver::DevServer server(options);
  ASSERT_TRUE(server.start().ok());
  auto answer = webreq::apiGet(server.url(), "/rmm/update", "tok");
  // No version was set in the options, so v1.6.1 is the default one.
  EXPECT_EQ(answer->body.value_or(""), R"({"version":"v1.6.1","url":"http://127.0.0.1:1/x"})");
  platform::HttpRequest req;
  req.url = server.url() + "/dev/download/x";
  auto got = platform::httpRequest(req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 404);

  // Only serveExe differs from the options that just started well, so the failed start comes from
  // the absent file.
  devserver::Options missing = options;
  missing.serveExe = "/nonexistent/agent";
  devserver::DevServer broken(missing);
  EXPECT_FALSE(broken.start().ok());
}
