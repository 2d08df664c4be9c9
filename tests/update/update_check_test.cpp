// The update answer as the server writes it, and the check against a real
// loopback API.

#include "update/update_check.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/http_server.h"

namespace {

struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  std::string version, url, sha256;  // when ok; else `version` is a part of the error
};

TEST(DecodeUpdate, ReadsTheThreeKeysOnly) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const DecodeCase cases[] = {
      {"all keys", R"({"version":"v2","url":"http://h/a","sha256":"ab"})", true, "v2", "http://h/a",
       "ab"},
      {"letter case ignored", R"({"VERSION":"v2","Url":"u","SHA256":"s"})", true, "v2", "u", "s"},
      {"last matching key wins", R"({"version":"a","Version":"b"})", true, "b", "", ""},
      {"absent keys empty", "{}", true, "", "", ""},
      {"other keys ignored, any type",
       R"({"notes":{"version":1},"list":[1,{"url":2}],"version":"v3"})", true, "v3", "", ""},
      {"null counts as absent", R"({"version":null,"url":"u"})", true, "", "u", ""},
      {"bare null", "null", true, "", "", ""},
      {"number is not text", R"({"version":160})", false, "\"version\" is a number"},
      {"object is not text", R"({"url":{"a":"b"}})", false, "\"url\" is an object"},
      {"array is not text", R"({"sha256":["a"]})", false, "\"sha256\" is an array"},
      {"boolean is not text", R"({"version":true})", false, "\"version\" is a boolean"},
      {"top level array", R"(["v1"])", false, "is an array, not an object"},
      {"top level text", R"("v1")", false, "is text, not an object"},
      {"empty body", "", false, "parse error"},
      {"cut short", R"({"version":"v)", false, "parse error"},
      {"trailing garbage", R"({"version":"v"} x)", false, "parse error"},
      {"deep nesting inside an ignored key", R"({"x":)" + deep + R"(,"version":"v4"})", true, "v4",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = update::decodeUpdate(c.body);
    ASSERT_EQ(u.ok(), c.ok) << (u.ok() ? "" : u.error().message);
    if (c.ok) {
      EXPECT_EQ(u->Version, c.version);
      EXPECT_EQ(u->URL, c.url);
      EXPECT_EQ(u->Sha256, c.sha256);
    } else {
      EXPECT_NE(u.error().message.find(c.version), std::string::npos) << u.error().message;
    }
  }
}

class CheckNewUpdate : public ::testing::Test {
 protected:
  void SetUp() override { setenv("no_proxy", "127.0.0.1,localhost", 1); }
  testkit::HttpServer api;
};

TEST_F(CheckNewUpdate, SendsTheTokenAndComparesTheVersionText) {
  api.setHandler([](const testkit::RecordedRequest&) {
    return testkit::Reply::json(R"({"version":"v1.6.0","url":"http://x/agent_GOOS_GOARCH"})");
  });
  auto older = update::CheckNewUpdate(api.url(), "tok", "v1.6.1");
  ASSERT_TRUE(older.ok()) << older.error().message;
  EXPECT_TRUE(older->updateNeeded);  // older counts as different
  EXPECT_EQ(older->u.URL, "http://x/agent_GOOS_GOARCH");
  const auto req = api.lastRequest();
  EXPECT_EQ(req.target, "/rmm/update");
  EXPECT_EQ(req.header("X-Tarvelo-Token"), "tok");

  auto same = update::CheckNewUpdate(api.url(), "tok", "v1.6.0");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->updateNeeded);

  api.setHandler([](const testkit::RecordedRequest&) { return testkit::Reply::json("{}"); });
  auto empty = update::CheckNewUpdate(api.url(), "tok", "v1.6.1");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->updateNeeded);  // an empty version differs too
}

TEST_F(CheckNewUpdate, StatusRules) {
  struct Case {
    int status;
    bool unauthorized;
    std::string error;  // a part of it
  };
  const Case cases[] = {
      {204, false, "parse error"},  // no body: nothing to decode
      {401, true, "unauthorized"},
      {206, false, "error bad status code '206' returned by '"},
      {500, false, "error bad status code '500' returned by '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api.setHandler([&](const testkit::RecordedRequest&) {
      return testkit::Reply::json(c.status == 204 ? "" : R"({"version":"v9"})", c.status);
    });
    auto r = update::CheckNewUpdate(api.url(), "tok", "v1.6.1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().unauthorized, c.unauthorized);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    if (c.status != 204 && !c.unauthorized) {
      EXPECT_NE(r.error().message.find(api.url() + "/rmm/update'"), std::string::npos);
    }
  }
}

}  // namespace
