// Requests whose body is produced while it is sent (chunked, gzip on the
// fly), over TCP and over a Unix-domain socket, with basic authentication.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/net/gzip.h"
#include "platform/net/gzip_body.h"
#include "platform/net/http_client.h"
#include "testkit/eventually.h"
#include "testkit/http_server.h"
#include "testkit/raw_http_server.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

using platform::HttpRequest;
using platform::httpRequest;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

// A text made in `pieces` pieces of `pieceSize` bytes each.
platform::TextProducer pieces(int count, std::size_t pieceSize, std::string* whole) {
  auto made = std::make_shared<int>(0);
  return [=](std::string& out) {
    if (*made < count) {
      out.assign(pieceSize, static_cast<char>('a' + *made % 26));
      out += std::to_string(*made) + "\n";
      *whole += out;
      ++*made;
    }
    return *made < count;
  };
}

// Drains a source the way the client does, `cap` bytes at a time.
std::string drain(platform::BodySource& source, std::size_t cap) {
  std::string out, buf(cap, '\0');
  for (int calls = 0; calls < 10'000'000; ++calls) {
    auto n = source(buf.data(), cap);
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) break;
    EXPECT_LE(*n, cap);
    out.append(buf.data(), *n);
  }
  return out;
}

TEST(GzipBody, CompressesWhatIsProducedWhateverTheReadSize) {
  struct Case {
    const char* name;
    int count;
    std::size_t pieceSize;
    std::size_t cap;
  } cases[] = {
      {"nothing at all", 0, 0, 16 * 1024},
      {"one small piece, one byte per read", 1, 10, 1},
      {"empty pieces among others", 5, 0, 7},
      {"many pieces, reads smaller than a piece", 200, 5000, 1000},
      {"a few megabytes, large reads", 300, 16 * 1024, 64 * 1024},
  };
  for (const auto& c : cases) {
    std::string whole;
    auto source = platform::gzipBody(pieces(c.count, c.pieceSize, &whole));
    const std::string compressed = drain(source, c.cap);
    auto plain = platform::gzipDecompress(compressed);
    ASSERT_TRUE(plain.ok()) << c.name << ": " << plain.error().message;
    EXPECT_EQ(*plain, whole) << c.name;
    // Finished means finished: a further read gives nothing more.
    char more[16];
    auto after = source(more, sizeof more);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, 0u) << c.name;
  }
}

class HttpUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy in the developer's environment must not catch loopback traffic.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
  }

  HttpRequest post(const std::string& url, std::string* whole, int count = 50) {
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Encoding", "gzip"}};
    r.bodySource = platform::gzipBody(pieces(count, 4000, whole));
    return r;
  }
};

TEST_F(HttpUpload, StreamsTheBodyInChunksWithBasicAuthentication) {
  testkit::HttpServer server([](const RecordedRequest&) { return Reply{204, {}, ""}; });
  std::string whole;
  HttpRequest req = post(server.url() + "/up?x=1", &whole);
  req.basicAuth = platform::BasicAuth{"user", "p:ss"};
  auto res = httpRequest(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->statusLine, "204 No Content");

  const RecordedRequest got = server.lastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/up?x=1");
  EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(got.hasHeader("Content-Length"));
  EXPECT_FALSE(got.hasHeader("Expect"));
  EXPECT_EQ(got.header("Content-Encoding"), "gzip");
  EXPECT_EQ(got.header("Authorization"), "Basic dXNlcjpwOnNz");  // user:p:ss
  auto plain = platform::gzipDecompress(got.body);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, whole);
}

TEST_F(HttpUpload, GoesOverAUnixSocketAndNeverThroughAProxy) {
  testkit::TempDir dir;
  const std::string socket = (dir / "write.sock").string();
  testkit::RawHttpServer server(
      socket, [](const RecordedRequest&) { return testkit::rawAnswer("204 No Content", ""); });
  const testkit::RefusingPort deadProxy;
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(deadProxy.port())).c_str(), 1);
  unsetenv("no_proxy");
  std::string whole;
  HttpRequest req = post("http://127.0.0.1/write?db=x", &whole, 3);
  req.unixSocket = socket;
  auto res = httpRequest(req);
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 204);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/write?db=x");
  EXPECT_EQ(server.requests()[0].header("Host"), "127.0.0.1");
  auto plain = platform::gzipDecompress(server.requests()[0].body);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, whole);
}

TEST_F(HttpUpload, TheStatusLineIsKeptAsTheServerWroteIt) {
  testkit::RawHttpServer server({});
  for (const std::string line : {"404 Not Here", "500 Internal Server Error", "599", "200 OK  "}) {
    server.setScript([line](const RecordedRequest&) { return testkit::rawAnswer(line, "{}"); });
    std::string whole;
    auto res = httpRequest(post(server.url() + "/w", &whole, 1));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(res->statusLine, line);
  }
}

// A streamed body is gone once sent; a redirect is the answer, not a hop.
TEST_F(HttpUpload, ARedirectIsTheAnswer) {
  testkit::HttpServer other;
  testkit::HttpServer server([&](const RecordedRequest&) {
    return Reply{307, {{"Location", other.url() + "/elsewhere"}}, ""};
  });
  std::string whole;
  auto res = httpRequest(post(server.url() + "/w", &whole, 2));
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 307);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(HttpUpload, ASourceErrorEndsTheExchange) {
  testkit::HttpServer server([](const RecordedRequest&) { return Reply{204, {}, ""}; });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/w";
  req.bodySource = [](char*, std::size_t) -> platform::Result<std::size_t> {
    return platform::Error("source broke");
  };
  auto res = httpRequest(req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message.find("request body: source broke"), std::string::npos)
      << res.error().message;
}

// The basic credentials are for the host the caller named, like the
// credential headers.
TEST_F(HttpUpload, BasicAuthenticationStaysWithTheFirstOrigin) {
  testkit::HttpServer other([](const RecordedRequest&) { return Reply::json("{}"); });
  testkit::HttpServer server([&](const RecordedRequest& r) {
    if (r.target == "/start") return Reply{302, {{"Location", "/same"}}, ""};
    return Reply{302, {{"Location", other.url() + "/away"}}, ""};
  });
  HttpRequest req;
  req.url = server.url() + "/start";
  req.basicAuth = platform::BasicAuth{"u", "p"};
  auto res = httpRequest(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Basic dTpw");
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Basic dTpw");
  EXPECT_FALSE(other.lastRequest().hasHeader("Authorization"));
}

// A writer that sends to the same server again and again keeps its
// connection, over TCP and over TLS (whose session tickets wait on an idle
// connection and must not make it look closed).
TEST_F(HttpUpload, AKeptConnectionCarriesTheNextWrites) {
  testkit::TempDir dir;
  testkit::HttpServer plain([](const RecordedRequest&) { return Reply{204, {}, ""}; });
  testkit::HttpsServer secure([](const RecordedRequest&) { return Reply{204, {}, ""}; });
  const std::string ca = dir.write("ca.pem", secure.identity().certificatePem).string();
  struct Case {
    const char* name;
    testkit::HttpServer& server;
  } cases[] = {{"http", plain}, {"https", secure}};
  for (const auto& c : cases) {
    platform::HttpConnection kept;
    for (int i = 0; i < 3; ++i) {
      std::string whole;
      HttpRequest req = post(c.server.url() + "/write", &whole);
      req.caFile = ca;
      req.connection = &kept;
      auto res = httpRequest(req);
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
      EXPECT_EQ(res->status, 204) << c.name;
      auto got = platform::gzipDecompress(c.server.lastRequest().body);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, whole) << c.name;
      EXPECT_TRUE(kept.holding()) << c.name;
    }
    EXPECT_EQ(c.server.connectionsAccepted(), 1) << c.name;
    // Without one, each exchange has a connection of its own.
    std::string whole;
    HttpRequest alone = post(c.server.url() + "/write", &whole);
    alone.caFile = ca;
    ASSERT_TRUE(httpRequest(alone).ok()) << c.name;
    EXPECT_EQ(c.server.connectionsAccepted(), 2) << c.name;
  }
}

// What ends a kept connection: the server's "Connection: close", a server
// that closed it while it was idle, one that closes it as the next request
// arrives (sent again on a new one, its streamed body made anew, or failed
// when it cannot be made anew), and a redirect.
TEST_F(HttpUpload, AKeptConnectionIsOnlyUsedWhileTheServerKeepsIt) {
  testkit::HttpServer closing([](const RecordedRequest&) {
    return Reply{204, {{"Connection", "close"}}, ""};
  });
  platform::HttpConnection kept;
  std::string whole;
  HttpRequest req = post(closing.url() + "/w", &whole);
  req.connection = &kept;
  ASSERT_TRUE(httpRequest(req).ok());
  EXPECT_FALSE(kept.holding());

  testkit::HttpServer redirecting([](const RecordedRequest& r) {
    if (r.target == "/old") return Reply{301, {{"Location", "/new"}}, ""};
    return Reply::json("{}");
  });
  HttpRequest get;
  get.url = redirecting.url() + "/old";
  get.connection = &kept;
  ASSERT_TRUE(httpRequest(get).ok());
  EXPECT_FALSE(kept.holding());

  // Closed after each answer, with nothing said: noticed before the next use.
  testkit::RawHttpServer quiet(
      [](const RecordedRequest&) { return testkit::rawAnswer("204 No Content", ""); });
  for (int i = 0; i < 2; ++i) {
    std::string sent;
    HttpRequest w = post(quiet.url() + "/w", &sent);
    w.connection = &kept;
    auto res = httpRequest(w);
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().message;
    // The server closes just after its answer; the next use must find it
    // closed, not race the close (a streamed body cannot be sent twice).
    ASSERT_TRUE(testkit::eventually([&] { return quiet.openConnections() == 0; }));
  }
  EXPECT_EQ(quiet.requests().size(), 2u);

  // Closed as the request arrives, before any answer.
  for (const bool remakable : {true, false}) {
    testkit::RawHttpServer dropping([](const RecordedRequest&) {
      auto answer = testkit::rawAnswer("204 No Content", "");
      answer.closeAtNextRequest = true;
      return answer;
    });
    platform::HttpConnection held;
    std::string first;
    HttpRequest w = post(dropping.url() + "/w", &first);
    w.connection = &held;
    ASSERT_TRUE(httpRequest(w).ok());
    ASSERT_TRUE(held.holding());

    std::string second;
    HttpRequest again = post(dropping.url() + "/w", &second, 80);
    again.connection = &held;
    if (remakable) {
      again.remakeBody = [&second] {
        second.clear();
        return platform::gzipBody(pieces(80, 4000, &second));
      };
    }
    auto res = httpRequest(again);
    if (!remakable) {
      EXPECT_FALSE(res.ok()) << "a streamed body was sent twice";
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().message;
    ASSERT_EQ(dropping.requests().size(), 2u);
    auto got = platform::gzipDecompress(dropping.requests()[1].body);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, second);
  }
}

}  // namespace
