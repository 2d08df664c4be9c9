/*
 * Sends JSON by POST to a local HttpServer, checking the request as it arrives and the answer as
 * the caller sees it. The Post tests cover the body, its headers, compression and the reading of
 * answers. The CallConvention tests go one level up, to apiGet, apiPost and judge, which add the
 * token and turn a response into success, unauthorized or failure. The GzipSupport switch is
 * shared by the whole process, so it is set before the calls that depend on it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ended.h"
#include "platform/net/gzip.h"
#include "testkit/http_server.h"
#include "webreq/call_outcome.h"
#include "webreq/webreq.h"

using testkit::HttpServer;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

using std::chrono::milliseconds;

class Post : public ::testing::Test {
 protected:
  // Keeps loopback requests away from any proxy in the environment and undoes a GzipSupport
  // switched off by an earlier test.
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    webreq::GzipSupport = true;
  }
  HttpServer server;
  // An ordered object keeps its keys as written here; the plain json type would sort them and the
  // text would no longer match configText.
  const nlohmann::ordered_json config = {{"token", "tok"},
                                         {"uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
                                         {"debug", true},
                                         {"interval", {{"update", 10800000000000}}}};
  // The exact bytes expected for config: no spaces and the same key order. The two literals join
  // into one string, so a change to config has to be made here too.
  const std::string configText =
      R"({"token":"tok","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","debug":true,)"
      R"("interval":{"update":10800000000000}})";
};

TEST_F(Post, GzipBodyWithItsHeaders) {
  webreq::POST(server.url() + "/rmm/config/x", {{"x-tarvelo-token", "tok"}}, config);
  auto seen = server.lastRequest();
  EXPECT_EQ(seen.method, "POST");
  std::map<std::string, std::string> byName(seen.headers.begin(), seen.headers.end());
  EXPECT_EQ(byName["Content-Encoding"], "gzip");
  // The space before the semicolon is part of the expected value, and GET sends its type without
  // it.
  EXPECT_EQ(byName["Content-Type"], "application/json ; charset=utf8");
  EXPECT_EQ(byName["X-Tarvelo-Token"], "tok");
  // The length must be that of the compressed bytes sent, not of the JSON text.
  EXPECT_EQ(byName["Content-Length"], std::to_string(seen.body.size()));
  EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
  // Decompressed before comparing, so the test does not depend on the exact bytes the compressor
  // produces.
  auto plain = platform::gzipDecompress(seen.body);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(*plain, configText);  // compact, keys in the order given
}

TEST_F(Post, PlainBodyWithoutGzipSupport) {
  webreq::GzipSupport = false;
  // The caller's content type is given to show that POST replaces it with its own.
  webreq::POST(server.url() + "/rmm/report/x", {{"content-type", "text/plain"}}, config);
  auto seen = server.lastRequest();
  EXPECT_EQ(seen.body, configText);
  // Without compression the encoding header must be absent, or the receiver would try to
  // decompress plain text.
  EXPECT_FALSE(seen.hasHeader("Content-Encoding"));
  EXPECT_EQ(seen.header("Content-Type"), "application/json ; charset=utf8");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(configText.size()));
}

TEST_F(Post, TextThatIsNotUtf8IsStillSent) {
  webreq::GzipSupport = false;
  // By default the JSON library throws when it writes a string that is not valid UTF-8. Here each
  // of the two bad bytes becomes the replacement character U+FFFD, EF BF BD, and the rest of the
  // text is kept.
  auto res = webreq::POST(server.url() + "/", {}, {{"model", std::string("disk\xff\xfe")}});
  EXPECT_TRUE(res.err.ok());
  EXPECT_EQ(server.lastRequest().body, "{\"model\":\"disk\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST_F(Post, AnswersByStatus) {
  const std::string url = server.url() + "/rmm/report/6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Unlike GET, POST accepts an answer of any content type: "created" as text/plain is a success
  // with its body. The 302 has no location to follow, so it comes back as an ordinary answer with
  // its body, and only judge makes it a failure. For 401 and 500 the body is dropped without an
  // error from POST.
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> result;
    int status;
    Ended kind;
    std::string outcomeError;
  } cases[] = {
      {"200 json", Reply::json("{\"ok\":1}"), "{\"ok\":1}", 200, Ended::Success, ""},
      {"201 text", Reply::withType(201, "text/plain", "created"), "created", 201, Ended::Success,
       ""},
      {"200 no type", Reply::withType(200, "", "x"), "x", 200, Ended::Success, ""},
      {"204", Reply::withType(204, "text/plain", ""), std::nullopt, 204, Ended::Success, ""},
      {"302 without location", Reply::withType(302, "text/html", "moved"), "moved", 302,
       Ended::Failure, "error bad status code '302' returned by '" + url + "'"},
      {"401", Reply::withType(401, "text/plain", "no"), std::nullopt, 401, Ended::Unauthorized, ""},
      {"500", Reply::json("{\"e\":1}", 500), std::nullopt, 500, Ended::Failure,
       "error bad status code '500' returned by '" + url + "'"},
  };
  for (const auto& c : cases) {
    // Refers to the current row, so it is installed again for each one.
    server.setHandler([&](const RecordedRequest&) { return c.reply; });
    auto res = webreq::POST(url, webreq::tokenHeaders("t"), config);
    EXPECT_TRUE(res.err.ok()) << c.name << ": " << res.err->message;
    EXPECT_EQ(res.result, c.result) << c.name;
    EXPECT_EQ(res.statusCode, c.status) << c.name;
    auto outcome = webreq::judge(res, url);
    EXPECT_EQ(endOf(outcome), c.kind) << c.name;
    if (c.kind == Ended::Failure) {
      EXPECT_EQ(outcome.error().message, c.outcomeError) << c.name;
    }
  }
}

TEST_F(Post, GzipAnswersArriveDecodedAndBadOnesAreErrors) {
  const std::string plain = "{\"stored\":true}";
  struct Case {
    const char* name;
    std::string body;
    bool good;
  } cases[] = {{"gzip", *platform::gzipCompress(plain), true}, {"not gzip", plain, false}};
  for (const auto& c : cases) {
    server.setHandler([&](const RecordedRequest&) {
      // Sent as text/plain, so decoding is seen to follow the encoding header and not the type.
      Reply r = Reply::withType(200, "text/plain", c.body);
      r.headers.emplace_back("Content-Encoding", "gzip");
      return r;
    });
    auto res = webreq::POST(server.url() + "/", {}, config);
    // The status is kept even when the body cannot be decoded.
    EXPECT_EQ(res.statusCode, 200) << c.name;
    if (c.good) {
      EXPECT_TRUE(res.err.ok()) << c.name;
      EXPECT_EQ(res.result, plain) << c.name;
    } else {
      EXPECT_FALSE(res.err.ok()) << c.name;
      EXPECT_FALSE(res.result) << c.name;
    }
  }
}

TEST_F(Post, NoAnswerIsAFailureWithStatusZero) {
  server.setHandler([](const RecordedRequest&) {
    Reply r = Reply::json("{}");
    // Far beyond the limit of 300 ms given below, so not even the status arrives in time.
    r.delay = milliseconds(2000);
    return r;
  });
  auto res = webreq::POST(server.url() + "/", {}, config, milliseconds(300));
  EXPECT_EQ(res.statusCode, 0);
  EXPECT_FALSE(res.result);
  ASSERT_FALSE(res.err.ok());
  EXPECT_NE(res.err->message.find("timed out"), std::string::npos) << res.err->message;

  // An address that cannot be used is reported like a lost answer, as status 0 with an error, and
  // does not throw.
  auto bad = webreq::POST("not a url", {}, config);
  EXPECT_EQ(bad.statusCode, 0);
  EXPECT_FALSE(bad.err.ok());
}

TEST(CallConvention, ApiCallsCarryTheTokenAndJudgeTheAnswer) {
  // These tests have no fixture, so each one that contacts a server sets this itself.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  // One target for each way a call can end: a body, success without a body, unauthorized, and 503
  // for the rest.
  HttpServer server([](const RecordedRequest& r) {
    if (r.target == "/rmm/update") return Reply::json("{\"version\":\"v1.6.1\"}");
    if (r.target == "/rmm/config/u") return Reply::withType(204, "text/plain", "");
    if (r.target == "/rmm/report/u") return Reply::withType(401, "text/plain", "");
    return Reply::json("{}", 503);
  });
  // Switched off first, so the check after the call shows that apiGet turned it on.
  webreq::GzipSupport = false;

  auto update = webreq::apiGet(server.url(), "/rmm/update", "the-token");
  EXPECT_TRUE(webreq::GzipSupport.load());
  EXPECT_TRUE(update.ok());
  EXPECT_EQ(update->body, "{\"version\":\"v1.6.1\"}");
  auto seen = server.lastRequest();
  EXPECT_EQ(seen.header("X-Tarvelo-Token"), "the-token");
  EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");

  auto none = webreq::apiGet(server.url(), "/rmm/config/u", "the-token");
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none->statusCode, 204);
  // An empty 204 is a success, so callers must check that there is a body before using it.
  EXPECT_FALSE(none->body);

  auto refused = webreq::apiPost(server.url(), "/rmm/report/u", "the-token", {{"a", 1}});
  EXPECT_TRUE(refused.error().unauthorized);
  EXPECT_EQ(server.lastRequest().header("Content-Encoding"), "gzip");

  auto down = webreq::apiPost(server.url(), "/rmm/config/other", "the-token", {{"a", 1}});
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(down.error().unauthorized);
  // The message names the full URL, base address and path joined.
  EXPECT_EQ(down.error().message,
            "error bad status code '503' returned by '" + server.url() + "/rmm/config/other'");
}

// The token is the agent's key to the API: a redirect to another origin
// must not carry it there, by GET or by POST.
TEST(CallConvention, TheTokenStaysWithTheApiThroughRedirects) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  // Declared before api because api's handler refers to it, and so destroyed after it. Both are on
  // the same host, so it is the different port that makes this another origin.
  HttpServer elsewhere([](const RecordedRequest&) { return Reply::json("{}"); });
  HttpServer api([&](const RecordedRequest& r) {
    Reply hop;
    // A 307 keeps the method and body, so the redirected POST arrives as a POST.
    hop.status = 307;
    // Only /rmm/update is sent on within the same server; other paths, except /rmm/here, go to the
    // other origin.
    hop.headers.emplace_back("Location", r.target == "/rmm/update" ? "/rmm/here" : elsewhere.url());
    if (r.target == "/rmm/here") return Reply::json("{}");
    return hop;
  });
  auto same = webreq::apiGet(api.url(), "/rmm/update", "the-token");
  EXPECT_TRUE(same.ok()) << (same.ok() ? "" : same.error().message);
  // The last request here is the one for /rmm/here, so the token survived a redirect within the
  // origin.
  EXPECT_EQ(api.lastRequest().header("X-Tarvelo-Token"), "the-token");

  auto away = webreq::apiGet(api.url(), "/rmm/away", "the-token");
  EXPECT_TRUE(away.ok()) << (away.ok() ? "" : away.error().message);
  // Makes sure the redirect was really followed; otherwise there would be no request whose headers
  // could be checked.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(elsewhere.lastRequest().hasHeader("X-Tarvelo-Token"));

  auto posted = webreq::apiPost(api.url(), "/rmm/report/u", "the-token", {{"a", 1}});
  EXPECT_TRUE(posted.ok()) << (posted.ok() ? "" : posted.error().message);
  // The second request is the POST, so the check below does not look at the GET again.
  ASSERT_EQ(elsewhere.requests().size(), 2u);
  EXPECT_FALSE(elsewhere.lastRequest().hasHeader("X-Tarvelo-Token"));
}

TEST(CallConvention, ErrorsComeBeforeStatuses) {
  // A status of 401 together with an error: the error must win, so the outcome is a plain failure
  // with the decoder's text and not unauthorized.
  const webreq::Response withError{std::nullopt, 401, platform::Error("gzip: boom")};
  auto outcome = webreq::judge(withError, "http://x/rmm/update");
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.error().unauthorized);
  EXPECT_EQ(outcome.error().message, "gzip: boom");

  // The path is appended to the base address, so a path already in the base, here /base, is kept.
  EXPECT_EQ(webreq::apiUrl("https://api.example.invalid/base", "/rmm/health"),
            "https://api.example.invalid/base/rmm/health");
  EXPECT_EQ(webreq::tokenHeaders("t"), (webreq::HeadersKey{{"X-Tarvelo-Token", "t"}}));
}

}  // namespace
