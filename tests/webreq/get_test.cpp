/*
 * Sends GET requests through webreq to a local HttpServer and checks both layers of the result.
 * The first is the raw response, with its optional body, status code and error; the second is what
 * webreq::judge makes of it, reduced to one word by endOf. Each test installs a handler if it
 * needs one, makes the call, then reads the result or what the server recorded. GzipSupport and
 * the proxy variables belong to the whole process, so the fixture sets its starting values before
 * each test, and a test that changes GzipSupport leaves nothing for the next one to undo.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ended.h"
#include "platform/net/gzip.h"
#include "testkit/http_server.h"
#include "testkit/refusing_port.h"
#include "webreq/call_outcome.h"
#include "webreq/webreq.h"

using testkit::HttpServer;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

using std::chrono::milliseconds;

class Get : public ::testing::Test {
 protected:
  // Loopback addresses are exempted from any proxy in the environment, otherwise requests to the
  // local server could be sent elsewhere. GzipSupport is set again because several tests switch it
  // off.
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    webreq::GzipSupport = true;
  }
  HttpServer server;
};

// A null content type adds no Content-Type header to the reply, which lets the table tell an
// absent type from a wrong one.
Reply answer(int status, const char* contentType, std::string body) {
  Reply r;
  r.status = status;
  if (contentType != nullptr) r.headers.emplace_back("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

// Every kind of answer a GET can meet, through the caller convention.
TEST_F(Get, OutcomeTable) {
  constexpr const char* kJson = "application/json; charset=utf-8";
  const std::string body = "{\"version\":\"v1.6.1\"}";
  const std::string url = server.url() + "/rmm/update";
  const std::string badStatus = "error bad status code '%d' returned by '" + url + "'";
  // Works on a copy, so the template keeps its placeholder for the next row. For 206 the text
  // begins "error bad status code '206' returned by", followed by the quoted url.
  auto statusText = [&](int status) {
    std::string s = badStatus;
    return s.replace(s.find("%d"), 2, std::to_string(status));
  };

  // The fields follow the two layers: result, status and err are what GET itself returns, while
  // kind and outcomeError are what judge concludes. They can differ: 206 with JSON gives a body
  // and no error from GET, yet judge calls it a failure.
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> result;
    int status;
    std::string err;  // "" for none; otherwise a part of the error text
    Ended kind;
    std::string outcomeError;
  };
  // The content type is checked before judge sees the status, so 305 as text fails on its type and
  // 305 as JSON on its status. 401, 403, 404, 500 and 503 give neither a body nor a GET error
  // whatever their type, and 204 succeeds without a body.
  std::vector<Case> cases = {
      {"200 json", answer(200, kJson, body), body, 200, "", Ended::Success, ""},
      {"201 json", answer(201, "application/json", body), body, 201, "", Ended::Success, ""},
      {"202 json", answer(202, kJson, body), body, 202, "", Ended::Success, ""},
      {"203 json", answer(203, kJson, body), body, 203, "", Ended::Success, ""},
      {"205 json", answer(205, kJson, body), body, 205, "", Ended::Success, ""},
      {"200 json in an odd spelling", answer(200, "text/x;application/json", body), body, 200, "",
       Ended::Success, ""},
      {"204 json", answer(204, kJson, ""), std::nullopt, 204, "", Ended::Success, ""},
      {"204 text", answer(204, "text/plain", ""), std::nullopt, 204, "", Ended::Success, ""},
      {"200 text", answer(200, "text/plain", body), std::nullopt, 200, "bad Content-Type return",
       Ended::Failure, "bad Content-Type return"},
      {"200 no type", answer(200, nullptr, body), std::nullopt, 200, "bad Content-Type return",
       Ended::Failure, "bad Content-Type return"},
      {"206 html", answer(206, "text/html", body), std::nullopt, 206, "bad Content-Type return",
       Ended::Failure, "bad Content-Type return"},
      {"305 text", answer(305, "text/plain", body), std::nullopt, 305, "bad Content-Type return",
       Ended::Failure, "bad Content-Type return"},
      {"206 json", answer(206, kJson, body), body, 206, "", Ended::Failure, statusText(206)},
      {"300 json", answer(300, kJson, body), body, 300, "", Ended::Failure, statusText(300)},
      {"305 json", answer(305, kJson, body), body, 305, "", Ended::Failure, statusText(305)},
      {"401 json", answer(401, kJson, body), std::nullopt, 401, "", Ended::Unauthorized, ""},
      {"401 text", answer(401, "text/plain", "no"), std::nullopt, 401, "", Ended::Unauthorized, ""},
      {"403", answer(403, kJson, body), std::nullopt, 403, "", Ended::Failure, statusText(403)},
      {"404 text", answer(404, "text/plain", "missing"), std::nullopt, 404, "", Ended::Failure,
       statusText(404)},
      {"500", answer(500, kJson, "{\"error\":1}"), std::nullopt, 500, "", Ended::Failure,
       statusText(500)},
      {"503", answer(503, nullptr, ""), std::nullopt, 503, "", Ended::Failure, statusText(503)},
  };
  for (const auto& c : cases) {
    // The handler refers to the current row, so it has to be installed again before each request.
    server.setHandler([&](const RecordedRequest&) { return c.reply; });
    auto res = webreq::GET(url, webreq::tokenHeaders("tok"));
    EXPECT_EQ(res.result, c.result) << c.name;
    EXPECT_EQ(res.statusCode, c.status) << c.name;
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, which is when there is an error
      // to read.
      EXPECT_TRUE(res.err.ok()) << c.name << ": " << res.err->message;
    } else {
      // Stops the test here, since the next check reads through the error.
      ASSERT_FALSE(res.err.ok()) << c.name;
      EXPECT_EQ(res.err->message, c.err) << c.name;
    }
    auto outcome = webreq::judge(res, url);
    EXPECT_EQ(endOf(outcome), c.kind) << c.name;
    if (c.kind == Ended::Failure) {
      EXPECT_EQ(outcome.error().message, c.outcomeError) << c.name;
    }
    if (c.kind == Ended::Success) {
      EXPECT_EQ(outcome->statusCode, c.status) << c.name;
      EXPECT_EQ(outcome->body, c.result) << c.name;
    }
  }
}

TEST_F(Get, NoAnswerIsAFailureWithStatusZero) {
  // Stays in scope for the whole test, because the refused row depends on its port.
  const testkit::RefusingPort dead;
  const uint16_t deadPort = dead.port();
  const std::string refused = "http://127.0.0.1:" + std::to_string(deadPort) + "/rmm/update";
  // Only /slow gets a late answer, 2000 ms against the row's limit of 300 ms. Other targets are
  // redirected to themselves, so following them can end only at the client's own redirect limit.
  server.setHandler([](const RecordedRequest& r) {
    if (r.target == "/slow") {
      Reply late = Reply::json("{}");
      late.delay = milliseconds(2000);
      return late;
    }
    Reply loop;  // redirects to itself for ever
    loop.status = 302;
    loop.headers.emplace_back("Location", r.target);
    return loop;
  });
  struct Case {
    const char* name;
    std::string url;
    const char* errorPart;
    // Applies to the rows that give no limit of their own; only the redirect loop needs a longer
    // one.
    milliseconds limit = milliseconds(300);
  } cases[] = {
      {"connection refused", refused, "127.0.0.1"},
      {"over the time limit", server.url() + "/slow", "timed out"},
      // Eleven exchanges: room for a loaded machine under a sanitizer.
      {"redirect loop", server.url() + "/loop", "stopped after 10 redirects", milliseconds(10000)},
      {"bad url", "http://[::1/rmm", "http://[::1/rmm"},
      {"other scheme", "gopher://127.0.0.1/", "gopher"},
  };
  for (const auto& c : cases) {
    auto res = webreq::GET(c.url, {}, c.limit);
    EXPECT_FALSE(res.result) << c.name;
    EXPECT_EQ(res.statusCode, 0) << c.name;
    ASSERT_FALSE(res.err.ok()) << c.name;
    EXPECT_NE(res.err->message.find(c.errorPart), std::string::npos)
        << c.name << ": " << res.err->message;
    auto outcome = webreq::judge(res, c.url);
    EXPECT_EQ(endOf(outcome), Ended::Failure) << c.name;
    // With no answer to judge, the outcome must carry the call's own error unchanged rather than a
    // text about status 0.
    EXPECT_EQ(outcome.error(), res.err.error()) << c.name;
  }
}

TEST_F(Get, RequestCarriesCanonicalHeadersAndTheJsonType) {
  for (bool gzip : {true, false}) {
    webreq::GzipSupport = gzip;
    // The names are given in mixed spellings to show that they are sent in canonical form, as
    // x-multi-part-name becomes X-Multi-Part-Name. The caller's text/plain must lose to the JSON
    // type that GET sets.
    webreq::GET(server.url() + "/rmm/health", {{"x-tarvelo-token", "secret"},
                                               {"ACCEPT-language", "fr"},
                                               {"content-type", "text/plain"},
                                               {"x-multi-part-name", "1"}});
    auto seen = server.lastRequest();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.body, "");
    // This map is case-sensitive, so a lookup succeeds only for the exact spelling received. A
    // header that was not sent reads as an empty string and fails its comparison.
    std::map<std::string, std::string> byName(seen.headers.begin(), seen.headers.end());
    EXPECT_EQ(byName["X-Tarvelo-Token"], "secret");
    EXPECT_EQ(byName["Accept-Language"], "fr");
    EXPECT_EQ(byName["X-Multi-Part-Name"], "1");
    EXPECT_EQ(byName["Content-Type"], "application/json; charset=utf8");
    // Shows that the caller's spelling was not sent alongside the canonical one.
    EXPECT_EQ(byName.count("content-type"), 0u);
    // Asked for either way: by us with GzipSupport, by the client without.
    EXPECT_EQ(seen.header("Accept-Encoding"), "gzip") << gzip;
  }
}

TEST_F(Get, ALaterSpellingOfTheSameNameReplacesTheEarlier) {
  webreq::GET(server.url() + "/", {{"X-TARVELO-TOKEN", "first"}, {"x-tarvelo-token", "second"}});
  auto seen = server.lastRequest();
  int count = 0;
  // Walks the recorded list instead of building a map, which would hide a header sent twice.
  for (const auto& [name, value] : seen.headers) {
    if (name == "X-Tarvelo-Token") {
      ++count;
      EXPECT_EQ(value, "second");
    }
  }
  EXPECT_EQ(count, 1);
}

TEST_F(Get, GzipAnswersArriveDecoded) {
  const std::string plain = "{\"gzip\":\"yes\"}";
  server.setHandler([&](const RecordedRequest&) {
    Reply r = Reply::json(*platform::gzipCompress(plain));
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  // Decoding must not depend on the switch, so the caller gets the same plain text both ways.
  for (bool gzip : {true, false}) {
    webreq::GzipSupport = gzip;
    auto res = webreq::GET(server.url() + "/", {});
    EXPECT_TRUE(res.err.ok()) << gzip << ": " << res.err->message;
    EXPECT_EQ(res.result, plain) << gzip;
  }
}

TEST_F(Get, BadGzipAnswerGivesTheDecoderErrorWithTheStatus) {
  server.setHandler([](const RecordedRequest&) {
    // The body is plain JSON under a gzip label, so decoding fails at its first bytes. The status
    // had already arrived and is kept at 200, unlike a call that got no answer.
    Reply r = Reply::json("{\"plain\":\"not gzip\"}");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  for (bool gzip : {true, false}) {
    webreq::GzipSupport = gzip;
    auto res = webreq::GET(server.url() + "/", {});
    EXPECT_FALSE(res.result) << gzip;
    EXPECT_EQ(res.statusCode, 200) << gzip;
    ASSERT_FALSE(res.err.ok()) << gzip;
    EXPECT_EQ(endOf(webreq::judge(res, "u")), Ended::Failure);
  }
  // The exact wording is checked only with the switch on; the loop above asks just for some error.
  webreq::GzipSupport = true;
  EXPECT_EQ(webreq::GET(server.url() + "/", {}).err->message,
            "gzip: decompress: incorrect header check");
}

TEST_F(Get, UnauthorizedAndOtherSkippedAnswersAreNotRead) {
  for (int status : {401, 500, 204}) {
    server.setHandler([&](const RecordedRequest&) {
      Reply r = Reply::json("{\"this body\":");
      r.status = status;
      // The body of a 401 or 500 never completes, so a client that tried to read it would wait for
      // its time limit. A 204 has no body to hold back.
      if (status != 204) r.neverFinishBody = true;
      return r;
    });
    const auto start = std::chrono::steady_clock::now();
    auto res = webreq::GET(server.url() + "/", {}, milliseconds(2000));
    // Half the call's limit of 2000 ms: returning sooner shows that the call did not wait for the
    // body to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000)) << status;
    EXPECT_EQ(res.statusCode, status);
    EXPECT_FALSE(res.result) << status;
    EXPECT_TRUE(res.err.ok()) << status << ": " << res.err->message;
  }
}

TEST_F(Get, BodyThatNeverEndsFailsAtTheTimeLimit) {
  server.setHandler([](const RecordedRequest&) {
    Reply r = Reply::json("{\"partial\":");
    r.neverFinishBody = true;
    return r;
  });
  auto res = webreq::GET(server.url() + "/", {}, milliseconds(300));
  // The headers came in time, so the status is known even though reading the body ran out of time.
  // A reply that is late as a whole gives 0 instead.
  EXPECT_EQ(res.statusCode, 200);
  EXPECT_FALSE(res.result);
  ASSERT_FALSE(res.err.ok());
  EXPECT_NE(res.err->message.find("timed out"), std::string::npos) << res.err->message;
}

TEST_F(Get, CallsFromManyThreadsAtOnce) {
  // Each answer repeats the path that was asked for, so an answer handed to the wrong thread is
  // noticed.
  server.setHandler(
      [](const RecordedRequest& r) { return Reply::json("{\"t\":\"" + r.target + "\"}"); });
  // Starts from false so that the threads' writes of true really change the value while calls are
  // running.
  webreq::GzipSupport = false;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        webreq::GzipSupport = true;  // as every caller does, racing the others
        const std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto res = webreq::GET(server.url() + path, webreq::tokenHeaders("t"));
        // Counted atomically and checked once at the end; a failed or mixed-up call simply leaves
        // the total short.
        if (res.result == "{\"t\":\"" + path + "\"}") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with five calls each; the count is read after the joins, when no thread can still
  // add to it.
  EXPECT_EQ(good, 20);
}

TEST_F(Get, GoesThroughTheProxyFromTheEnvironment) {
  HttpServer proxy([](const RecordedRequest&) { return Reply::json("{\"via\":\"proxy\"}"); });
  // The fixture's no_proxy covers only loopback names, so the host asked for below still goes
  // through this proxy. Names under .invalid never resolve, so an answer can come only from the
  // proxy.
  setenv("http_proxy", proxy.url().c_str(), 1);
  auto res = webreq::GET("http://api.tarvelo.invalid/rmm/config/x", webreq::tokenHeaders("t"));
  // Removed before the checks, so that a failing one cannot leave the proxy set for later tests.
  unsetenv("http_proxy");
  EXPECT_EQ(res.result, "{\"via\":\"proxy\"}");
  auto seen = proxy.lastRequest();
  // A proxy is sent the whole URL as the target, where a server contacted directly sees only the
  // path.
  EXPECT_EQ(seen.target, "http://api.tarvelo.invalid/rmm/config/x");
  EXPECT_EQ(seen.header("X-Tarvelo-Token"), "t");
}

}  // namespace
