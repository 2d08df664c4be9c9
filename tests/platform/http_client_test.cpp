#include "platform/net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "platform/net/gzip.h"
#include "platform/net/proxy_env.h"
#include "testkit/http_server.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

using platform::HttpDecoding;
using platform::HttpRequest;
using platform::httpRequest;
using testkit::HttpServer;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The proxy variables cleared for the test and put back as they were after
// it, so neither the developer's environment nor one test reaches another.
// setenv races with getenv in other threads: tests change variables only
// while no request is under way.
class ProxyEnv {
 public:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  ProxyEnv() {
    for (const char* name : kNames) saved_[name] = platform::processEnv(name);
    clear();
  }
  ~ProxyEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

  void clear() {
    for (const char* name : kNames) unsetenv(name);
  }
  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class HttpClient : public ::testing::Test {
 protected:
  // A proxy in the developer's environment must not catch loopback traffic.
  void SetUp() override { env.set("no_proxy", "127.0.0.1,localhost"); }

  HttpRequest get(const std::string& path) {
    HttpRequest r;
    r.url = server.url() + path;
    return r;
  }

  ProxyEnv env;
  HttpServer server;
};

TEST_F(HttpClient, SendsTheRequestAndReturnsTheAnswer) {
  server.setHandler([](const RecordedRequest&) {
    Reply r = Reply::withType(201, "application/json", "{\"ok\":true}");
    r.headers.emplace_back("X-Answer", "forty two");
    return r;
  });
  HttpRequest req = get("/items?x=1");
  req.method = "POST";
  req.headers = {{"X-Tarvelo-Token", "tok"}, {"X-Empty", ""}, {"Content-Type", "text/plain"}};
  req.body = "payload";

  auto res = httpRequest(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "{\"ok\":true}");
  EXPECT_EQ(res->headers.get("x-answer"), "forty two");
  EXPECT_EQ(res->headers.get("CONTENT-TYPE"), "application/json");
  EXPECT_TRUE(res->bodyError.ok());

  auto seen = server.lastRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/items?x=1");
  EXPECT_EQ(seen.header("X-Tarvelo-Token"), "tok");
  EXPECT_TRUE(seen.hasHeader("X-Empty"));
  EXPECT_EQ(seen.header("X-Empty"), "");
  EXPECT_EQ(seen.header("Content-Type"), "text/plain");
  EXPECT_EQ(seen.header("Content-Length"), "7");
  EXPECT_FALSE(seen.hasHeader("Expect"));
  EXPECT_EQ(seen.body, "payload");
}

TEST_F(HttpClient, RefusesWhatItMustNotSend) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* want;
  } cases[] = {
      {"value with a line break",
       server.url() + "/",
       {{"X-Tarvelo-Token", "a\r\nX-Evil: 1"}},
       "invalid header field value for \"X-Tarvelo-Token\""},
      {"name with a space",
       server.url() + "/",
       {{"X Token", "a"}},
       "invalid header field name \"X Token\""},
      {"file scheme", "file:///etc/passwd", {}, "file"},
      {"ftp scheme", "ftp://127.0.0.1/", {}, "ftp"},
      {"no url", "", {}, "GET \"\": "},
      {"bad url", "http://[::1/", {}, "GET \"http://[::1/\": "},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = c.url;
    req.headers = c.headers;
    auto res = httpRequest(req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_NE(res.error().message.find(c.want), std::string::npos)
        << c.name << ": " << res.error().message;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClient, ConnectionRefusedIsAnError) {
  const testkit::RefusingPort dead;
  const uint16_t deadPort = dead.port();
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(deadPort) + "/";
  auto res = httpRequest(req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message.find("127.0.0.1"), std::string::npos) << res.error().message;
}

TEST_F(HttpClient, TimeLimitCoversTheWholeExchange) {
  struct Case {
    const char* name;
    Reply reply;
    bool answerArrives;
  } cases[] = {
      {"answer too late",
       [] {
         Reply r = Reply::json("{}");
         r.delay = milliseconds(2000);
         return r;
       }(),
       false},
      {"body never ends",
       [] {
         Reply r = Reply::json("{\"par");
         r.neverFinishBody = true;
         return r;
       }(),
       true},
  };
  for (const auto& c : cases) {
    server.setHandler([&](const RecordedRequest&) { return c.reply; });
    HttpRequest req = get("/");
    req.timeLimit = milliseconds(300);
    const auto start = Clock::now();
    auto res = httpRequest(req);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, milliseconds(1500)) << c.name;
    EXPECT_GE(took, milliseconds(250)) << c.name;
    if (!c.answerArrives) {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_NE(res.error().message.find("timed out"), std::string::npos) << res.error().message;
    } else {
      ASSERT_TRUE(res.ok()) << c.name;
      EXPECT_EQ(res->status, 200);
      ASSERT_FALSE(res->bodyError.ok()) << c.name;
      EXPECT_NE(res->bodyError->message.find("timed out"), std::string::npos)
          << res->bodyError->message;
    }
  }
}

TEST_F(HttpClient, DecliningTheBodyEndsTheExchangeAtOnce) {
  server.setHandler([](const RecordedRequest&) {
    Reply r = Reply::json("{\"never\":");
    r.status = 401;
    r.neverFinishBody = true;
    return r;
  });
  HttpRequest req = get("/");
  req.timeLimit = milliseconds(2000);
  int seenStatus = 0;
  req.wantBody = [&](int status, const platform::HttpHeaders& h) {
    seenStatus = status;
    EXPECT_EQ(h.get("content-type"), "application/json");
    return false;
  };
  const auto start = Clock::now();
  auto res = httpRequest(req);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(seenStatus, 401);
  EXPECT_EQ(res->status, 401);
  EXPECT_TRUE(res->bodySkipped);
  EXPECT_TRUE(res->bodyError.ok());
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpClient, FollowsAtMostTenRedirects) {
  // /hop/N redirects to /hop/N-1 until /hop/0, which answers.
  server.setHandler([](const RecordedRequest& r) {
    const int n = std::stoi(r.target.substr(5));
    if (n == 0) return Reply::json("{\"landed\":true}");
    Reply hop;
    hop.status = n % 2 ? 302 : 307;
    hop.headers.emplace_back("Location", "/hop/" + std::to_string(n - 1));
    return hop;
  });
  auto ten = httpRequest(get("/hop/10"));
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "{\"landed\":true}");
  EXPECT_EQ(server.requests().size(), 11u);

  auto eleven = httpRequest(get("/hop/11"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().message.find("stopped after 10 redirects"), std::string::npos)
      << eleven.error().message;
}

TEST_F(HttpClient, RedirectsKeepOrDropTheBodyByStatus) {
  struct Case {
    int status;
    const char* method;
    bool bodyKept;
  } cases[] = {{301, "GET", false},
               {302, "GET", false},
               {303, "GET", false},
               {307, "POST", true},
               {308, "POST", true}};
  for (const auto& c : cases) {
    server.setHandler([&](const RecordedRequest& r) {
      if (r.target == "/final") return Reply::json("{}");
      Reply hop;
      hop.status = c.status;
      hop.headers.emplace_back("Location", "/final");
      return hop;
    });
    HttpRequest req = get("/start");
    req.method = "POST";
    req.headers = {{"Content-Type", "application/json"}, {"X-Tarvelo-Token", "t"}};
    req.body = "{\"a\":1}";
    auto res = httpRequest(req);
    ASSERT_TRUE(res.ok()) << c.status << ": " << res.error().message;
    auto last = server.lastRequest();
    EXPECT_EQ(last.target, "/final") << c.status;
    EXPECT_EQ(last.method, c.method) << c.status;
    EXPECT_EQ(last.body, c.bodyKept ? "{\"a\":1}" : "") << c.status;
    EXPECT_EQ(last.header("X-Tarvelo-Token"), "t") << c.status;
    EXPECT_EQ(last.hasHeader("Content-Type"), c.bodyKept) << c.status;
  }
}

TEST_F(HttpClient, OtherThreeHundredsAreAnswers) {
  server.setHandler([](const RecordedRequest&) {
    Reply r;
    r.status = 304;
    r.headers.emplace_back("Location", "/elsewhere");
    return r;
  });
  auto res = httpRequest(get("/"));
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 304);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClient, GzipIsDecodedOnlyWhenTransparent) {
  const std::string plain = "{\"compressed\":true}";
  server.setHandler([&](const RecordedRequest& r) {
    Reply reply = Reply::json(plain);
    if (r.header("Accept-Encoding").find("gzip") != std::string::npos) {
      reply.body = *platform::gzipCompress(plain);
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    return reply;
  });

  auto transparent = httpRequest(get("/"));
  ASSERT_TRUE(transparent.ok()) << transparent.error().message;
  EXPECT_EQ(server.lastRequest().header("Accept-Encoding"), "gzip");
  EXPECT_EQ(transparent->body, plain);
  EXPECT_FALSE(transparent->headers.has("Content-Encoding"));

  HttpRequest raw = get("/");
  raw.decoding = HttpDecoding::Raw;
  auto untouched = httpRequest(raw);
  ASSERT_TRUE(untouched.ok());
  EXPECT_FALSE(server.lastRequest().hasHeader("Accept-Encoding"));
  EXPECT_EQ(untouched->body, plain);

  raw.headers = {{"Accept-Encoding", "gzip"}};
  auto encoded = httpRequest(raw);
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(encoded->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(*platform::gzipDecompress(encoded->body), plain);
}

TEST_F(HttpClient, BadGzipAnswerKeepsTheStatus) {
  server.setHandler([](const RecordedRequest&) {
    Reply r = Reply::json("this is not gzip");
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  auto res = httpRequest(get("/"));
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->bodyError.ok());
}

TEST_F(HttpClient, BodiesInMemoryAreBounded) {
  server.setHandler([](const RecordedRequest&) { return Reply::json(std::string(5000, 'x')); });
  HttpRequest req = get("/");
  req.maxBodyBytes = 1000;
  auto res = httpRequest(req);
  ASSERT_TRUE(res.ok());
  ASSERT_FALSE(res->bodyError.ok());
  EXPECT_NE(res->bodyError->message.find("larger than 1000 bytes"), std::string::npos);

  std::string streamed;
  req.onBody = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto big = httpRequest(req);
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->bodyError.ok());
  EXPECT_EQ(streamed.size(), 5000u);
  EXPECT_EQ(big->body, "");
}

TEST(HttpClientTls, VerifiesTheServerCertificate) {
  testkit::HttpsServer server([](const RecordedRequest&) { return Reply::json("{\"tls\":1}"); });
  HttpRequest req;
  req.url = server.url() + "/";
  // The throw-away certificate is in no system store.
  auto refused = httpRequest(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(server.requests().empty());

  testkit::TempDir dir;
  req.caFile = dir.write("ca.pem", server.identity().certificatePem).string();
  auto trusted = httpRequest(req);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "{\"tls\":1}");
}

TEST(HttpClientTls, ATrustedCertificateMustNameTheHost) {
  testkit::HttpsServer server({}, testkit::makeSelfSignedIdentity("DNS:api.tarvelo.invalid"));
  testkit::TempDir dir;
  HttpRequest req;
  req.url = server.url() + "/";
  req.caFile = dir.write("ca.pem", server.identity().certificatePem).string();
  auto res = httpRequest(req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().message.find("matches target host name"), std::string::npos)
      << res.error().message;
  EXPECT_TRUE(server.requests().empty());
}

// The credential headers, spelled as callers might (the token header is
// one only because the request names it so); X-Keep stands for every other
// header, which redirects never touch.
const std::vector<std::pair<std::string, std::string>> kSignedInHeaders = {
    {"x-tarvelo-token", "tok"},
    {"AUTHORIZATION", "Bearer b"},
    {"Cookie", "session=1"},
    {"Proxy-Authorization", "Basic cA=="},
    {"X-Keep", "k"},
};
const char* const kCredentials[] = {"X-Tarvelo-Token", "Authorization", "Cookie",
                                    "Proxy-Authorization"};

TEST_F(HttpClient, CredentialsStayWithTheOriginThroughRedirects) {
  HttpServer other;
  testkit::HttpsServer secure;
  testkit::TempDir dir;
  const std::string caFile = dir.write("ca.pem", secure.identity().certificatePem).string();
  const std::string here = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string elsewhere = other.url();

  struct Case {
    const char* name;
    std::string start;
    std::string location;
    HttpServer* landing;
    bool credentialsKept;
  } cases[] = {
      {"relative location", here + "/start", "/landing", &server, true},
      {"host in other letter case", "http://localhost:" + std::to_string(server.port()) + "/start",
       "HTTP://LocalHost:" + std::to_string(server.port()) + "/landing", &server, true},
      {"same server under another host name", here + "/start",
       "http://localhost:" + std::to_string(server.port()) + "/landing", &server, false},
      {"other port", here + "/start", elsewhere + "/landing", &other, false},
      {"up to https", here + "/start", secure.url() + "/landing", &secure, false},
      // The second hop returns to the origin but comes from a host that had
      // no business with the token.
      {"away and back", here + "/start", elsewhere + "/bounce", &server, false},
  };
  auto redirector = [&](const std::string& location) {
    return [location, here](const RecordedRequest& r) {
      if (r.target == "/landing") return Reply::json("{\"landed\":true}");
      Reply hop;
      hop.status = 302;
      hop.headers.emplace_back("Location", r.target == "/bounce" ? here + "/landing" : location);
      return hop;
    };
  };
  for (const auto& c : cases) {
    server.setHandler(redirector(c.location));
    other.setHandler(redirector(c.location));
    secure.setHandler(redirector(c.location));
    HttpRequest req;
    req.url = c.start;
    req.headers = kSignedInHeaders;
    req.credentialHeaders = {"X-Tarvelo-Token"};
    req.caFile = caFile;
    auto res = httpRequest(req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
    EXPECT_EQ(res->body, "{\"landed\":true}") << c.name;
    const auto landed = c.landing->lastRequest();
    EXPECT_EQ(landed.target, "/landing") << c.name;
    for (const char* name : kCredentials)
      EXPECT_EQ(landed.hasHeader(name), c.credentialsKept) << c.name << ": " << name;
    EXPECT_EQ(landed.header("X-Keep"), "k") << c.name;
  }
}

// A redirect the client will not follow is an error naming where it led,
// and nothing is asked of that place.
TEST_F(HttpClient, RefusedRedirects) {
  testkit::HttpsServer secure;
  testkit::TempDir dir;
  const std::string caFile = dir.write("ca.pem", secure.identity().certificatePem).string();
  // The same host and port, only without TLS.
  const std::string downgrade = "http://127.0.0.1:" + std::to_string(secure.port()) + "/landing";
  struct Case {
    const char* name;
    std::string start, location, want;
  } cases[] = {
      {"to another scheme", server.url() + "/start", "file:///etc/passwd",
       "refusing redirect to file:///etc/passwd: only http and https are followed"},
      {"from https to http", secure.url() + "/start", server.url() + "/landing",
       "refusing redirect from https to http: " + server.url() + "/landing"},
      {"from https to http on the same port", secure.url() + "/start", downgrade,
       "refusing redirect from https to http: " + downgrade},
  };
  for (const auto& c : cases) {
    auto redirect = [&](const RecordedRequest&) {
      Reply hop;
      hop.status = 301;
      hop.headers.emplace_back("Location", c.location);
      return hop;
    };
    server.setHandler(redirect);
    secure.setHandler(redirect);
    HttpRequest req;
    req.url = c.start;
    req.headers = kSignedInHeaders;
    req.caFile = caFile;
    auto res = httpRequest(req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_EQ(res.error().message, "GET \"" + c.start + "\": " + c.want) << c.name;
  }
  // Each case's one request went to where it started.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(secure.requests().size(), 2u);
}

TEST(HttpSameOrigin, ComparesSchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://api.example.invalid/a", "http://api.example.invalid/b?c#d", true},
      {"http://api.example.invalid/", "http://API.Example.invalid:80/", true},
      {"https://api.example.invalid/", "HTTPS://api.example.invalid:443/x", true},
      {"http://user:secret@api.example.invalid/", "http://api.example.invalid/", true},
      {"http://[::1]:8080/", "http://[::1]:8080/x", true},
      {"http://api.example.invalid/", "https://api.example.invalid/", false},
      {"http://api.example.invalid:443/", "https://api.example.invalid/", false},
      {"http://api.example.invalid/", "http://api.example.invalid:8080/", false},
      {"https://api.example.invalid/", "https://api.example.invalid:80/", false},
      {"http://api.example.invalid/", "http://evil.example.invalid/", false},
      {"http://api.example.invalid/", "http://api.example.invalid.evil.invalid/", false},
      {"http://127.0.0.1/", "http://localhost/", false},
      {"http://api.example.invalid/", "not a url", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::sameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(platform::sameOrigin(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(ProxyFor, ChoosesTheVariablesOfTheScheme) {
  using Env = std::map<std::string, std::string>;
  const Env everything = {
      {"HTTP_PROXY", "http://HTTP:1"},   {"http_proxy", "http://http:1"},
      {"HTTPS_PROXY", "http://HTTPS:1"}, {"https_proxy", "http://https:1"},
      {"ALL_PROXY", "socks5://ALL:1"},   {"all_proxy", "socks5://all:1"},
  };
  struct Case {
    const char* name;
    const char* scheme;
    Env env;
    const char* proxy;
    const char* noProxy;
  } cases[] = {
      {"nothing set", "http", {}, "", ""},
      {"upper-case http", "http", {{"HTTP_PROXY", "http://p:3128"}}, "http://p:3128", ""},
      {"lower-case http", "http", {{"http_proxy", "http://p:3128"}}, "http://p:3128", ""},
      {"upper case wins", "http", everything, "http://HTTP:1", ""},
      {"empty counts as unset",
       "http",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://p:3128"}},
       "http://p:3128",
       ""},
      {"https, upper case wins", "https", everything, "http://HTTPS:1", ""},
      {"lower-case https", "https", {{"https_proxy", "http://p:3128"}}, "http://p:3128", ""},
      {"scheme in capitals", "HTTPS", {{"https_proxy", "http://p:3128"}}, "http://p:3128", ""},
      {"https never takes the http proxy",
       "https",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:2"}},
       "",
       ""},
      {"http never takes the https proxy", "http", {{"HTTPS_PROXY", "http://p:1"}}, "", ""},
      {"all_proxy is not a fallback for http",
       "http",
       {{"ALL_PROXY", "socks5://a:1"}, {"all_proxy", "socks5://a:2"}},
       "",
       ""},
      {"all_proxy is not a fallback for https",
       "https",
       {{"ALL_PROXY", "socks5://a:1"}, {"all_proxy", "socks5://a:2"}},
       "",
       ""},
      {"other schemes go direct", "ftp", everything, "", ""},
      {"upper-case no_proxy wins",
       "http",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".a.example"}, {"no_proxy", "b.example"}},
       "http://p:1",
       ".a.example"},
      {"lower-case no_proxy",
       "https",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "10.0.0.0/8,b.example"}},
       "http://p:1",
       "10.0.0.0/8,b.example"},
      {"empty NO_PROXY counts as unset",
       "http",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "b.example"}},
       "http://p:1",
       "b.example"},
      {"no_proxy star turns the proxy off",
       "http",
       {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", " * "}},
       "",
       " * "},
      {"a star among names is no wildcard",
       "http",
       {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*,a.example"}},
       "http://p:1",
       "*,a.example"},
  };
  for (const auto& c : cases) {
    const auto choice = platform::proxyFor(c.scheme, [&](const char* name) {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(choice.proxy, c.proxy) << c.name;
    EXPECT_EQ(choice.noProxy, c.noProxy) << c.name;
  }
}

TEST_F(HttpClient, ProxyVariablesDecideTheRouteOfPlainRequests) {
  HttpServer proxy([](const RecordedRequest&) { return Reply::json("{\"via\":\"proxy\"}"); });
  const testkit::RefusingPort dead;
  const uint16_t deadPort = dead.port();
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(deadPort);
  server.setHandler([](const RecordedRequest&) { return Reply::json("{\"via\":\"direct\"}"); });

  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Env env;
    bool viaProxy;
    // Another host than the test server's, with the Host header it gets.
    std::string url = {}, host = {};
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, true},
      // Only the proxy resolves the name: none of it is looked up here.
      {"a host only the proxy reaches",
       {{"http_proxy", proxy.url()}},
       true,
       "http://api.tarvelo.invalid/rmm/health",
       "api.tarvelo.invalid"},
      {"http_proxy", {{"http_proxy", proxy.url()}}, true},
      {"HTTP_PROXY before http_proxy",
       {{"HTTP_PROXY", proxy.url()}, {"http_proxy", deadProxy}},
       true},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, false},
      {"all_proxy", {{"all_proxy", proxy.url()}}, false},
      {"HTTPS_PROXY is for https", {{"HTTPS_PROXY", deadProxy}}, false},
      {"NO_PROXY names the host", {{"HTTP_PROXY", deadProxy}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy names the host",
       {{"HTTP_PROXY", deadProxy}, {"no_proxy", "example.invalid,127.0.0.1"}},
       false},
      {"NO_PROXY range", {{"HTTP_PROXY", deadProxy}, {"NO_PROXY", "127.0.0.0/8"}}, false},
      {"NO_PROXY star", {{"HTTP_PROXY", deadProxy}, {"NO_PROXY", "*"}}, false},
      {"NO_PROXY names another host",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "10.1.2.3"}},
       true},
      {"NO_PROXY before no_proxy",
       {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "10.1.2.3"}, {"no_proxy", "127.0.0.1"}},
       true},
  };
  for (const auto& c : cases) {
    env.clear();
    for (const auto& [name, value] : c.env) env.set(name, value);
    const size_t proxied = proxy.requests().size();
    const size_t direct = server.requests().size();
    HttpRequest req = get("/where?x=1");
    if (!c.url.empty()) req.url = c.url;
    auto res = httpRequest(req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
    EXPECT_EQ(res->body, c.viaProxy ? "{\"via\":\"proxy\"}" : "{\"via\":\"direct\"}") << c.name;
    EXPECT_EQ(proxy.requests().size(), proxied + (c.viaProxy ? 1 : 0)) << c.name;
    EXPECT_EQ(server.requests().size(), direct + (c.viaProxy ? 0 : 1)) << c.name;
    if (c.viaProxy) {
      EXPECT_EQ(proxy.lastRequest().target, req.url) << c.name;
      if (!c.host.empty()) {
        EXPECT_EQ(proxy.lastRequest().header("Host"), c.host) << c.name;
      }
    } else {
      EXPECT_EQ(server.lastRequest().target, "/where?x=1") << c.name;
    }
  }
}

TEST_F(HttpClient, ProxyVariablesDecideTheRouteOfTlsRequests) {
  // The proxy refuses every tunnel; whether the client asked it for one is
  // all that matters here.
  HttpServer proxy([](const RecordedRequest&) { return Reply::json("{}", 403); });
  testkit::HttpsServer secure([](const RecordedRequest&) { return Reply::json("{\"tls\":1}"); });
  testkit::TempDir dir;
  const std::string caFile = dir.write("ca.pem", secure.identity().certificatePem).string();
  const std::string authority = "127.0.0.1:" + std::to_string(secure.port());

  using Env = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Env env;
    bool viaProxy;
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true},
      {"https_proxy", {{"https_proxy", proxy.url()}}, true},
      {"HTTP_PROXY is for http", {{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}}, false},
      {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, false},
      {"NO_PROXY names the host", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
  };
  for (const auto& c : cases) {
    env.clear();
    for (const auto& [name, value] : c.env) env.set(name, value);
    const size_t proxied = proxy.requests().size();
    const size_t direct = secure.requests().size();
    HttpRequest req;
    req.url = secure.url() + "/tls";
    req.caFile = caFile;
    auto res = httpRequest(req);
    if (c.viaProxy) {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_NE(res.error().message.find("403"), std::string::npos) << res.error().message;
      ASSERT_EQ(proxy.requests().size(), proxied + 1) << c.name;
      EXPECT_EQ(proxy.lastRequest().method, "CONNECT") << c.name;
      EXPECT_EQ(proxy.lastRequest().target, authority) << c.name;
      EXPECT_EQ(secure.requests().size(), direct) << c.name;
    } else {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
      EXPECT_EQ(res->body, "{\"tls\":1}") << c.name;
      EXPECT_EQ(proxy.requests().size(), proxied) << c.name;
      EXPECT_EQ(secure.requests().size(), direct + 1) << c.name;
    }
  }
}

}  // namespace
