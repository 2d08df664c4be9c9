// What the HTTP client does on its own below the request: URLs and their
// redirects, the no-proxy list, the CONNECT tunnel when a proxy refuses it or
// speaks for the server, answers cut short, and the trust store it finds on
// the host.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/net/gzip.h"
#include "platform/net/http_client.h"
#include "platform/net/http_url.h"
#include "platform/net/proxy_env.h"
#include "platform/net/tls_context.h"
#include "testkit/connect_proxy.h"
#include "testkit/http_server.h"
#include "testkit/raw_http_server.h"
#include "testkit/temp_dir.h"

using platform::HttpRequest;
using platform::httpRequest;
using testkit::RawAnswer;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

TEST(HttpUrl, ReadsWhatARequestNeeds) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* hostField;
    const char* target;
  } cases[] = {
      {"http://api.example.invalid", "http", "api.example.invalid", "80", "api.example.invalid",
       "/"},
      {"HTTPS://Api.Example.invalid:443/a?b#frag", "https", "api.example.invalid", "443",
       "Api.Example.invalid", "/a?b"},
      {"http://127.0.0.1:8086?db=x", "http", "127.0.0.1", "8086", "127.0.0.1:8086", "/?db=x"},
      {"http://[::1]:080/x", "http", "::1", "80", "[::1]", "/x"},
      {"http://u:p%40ss@host.invalid/", "http", "host.invalid", "80", "host.invalid", "/"},
      {"host.invalid/path", "http", "host.invalid", "80", "host.invalid", "/path"},
  };
  for (const auto& c : cases) {
    auto u = platform::parseHttpUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->hostField, c.hostField) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  auto withUser = platform::parseHttpUrl("http://u:p%40ss@host.invalid/");
  ASSERT_TRUE(withUser.ok());
  EXPECT_EQ(withUser->user, "u");
  EXPECT_EQ(withUser->password, "p@ss");

  for (const char* bad :
       {"", "http://", "http://[::1/", "http://a b/", "http://h:99999/", "http://h:x/",
        "http://host\r\nX-Evil: 1/", "http://h/a\tb", "http://h%zz@x/"}) {
    EXPECT_FALSE(platform::parseHttpUrl(bad).ok()) << bad;
  }
}

TEST(HttpUrl, ResolvesRedirectLocations) {
  const std::string base = "http://h.invalid:8080/a/b/c?q=1";
  struct Case {
    const char* location;
    const char* want;
  } cases[] = {
      {"/x", "http://h.invalid:8080/x"},
      {"x", "http://h.invalid:8080/a/b/x"},
      {"../x?y", "http://h.invalid:8080/a/x?y"},
      {"./", "http://h.invalid:8080/a/b/"},
      {"../../../../x", "http://h.invalid:8080/x"},
      {"?z=2", "http://h.invalid:8080/a/b/c?z=2"},
      {"#f", "http://h.invalid:8080/a/b/c?q=1"},
      {"//other.invalid/p", "http://other.invalid/p"},
      {"https://other.invalid/a/./b/../c", "https://other.invalid/a/c"},
      {"/with space/é", "http://h.invalid:8080/with%20space/%C3%A9"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    auto got = platform::resolveHttpReference(base, c.location);
    ASSERT_TRUE(got.ok()) << c.location;
    EXPECT_EQ(*got, c.want) << c.location;
  }
}

TEST(NoProxy, MatchesNamesDomainsAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  } cases[] = {
      {"", "api.example.invalid", false},
      {"*", "api.example.invalid", true},
      {"api.example.invalid", "API.example.invalid", true},
      {"example.invalid", "api.example.invalid", true},
      {".example.invalid", "api.example.invalid", true},
      {".example.invalid", "example.invalid", true},
      {"example.invalid", "badexample.invalid", false},
      {"example.invalid", "example.invalid.evil", false},
      {" a.invalid , example.invalid ", "x.example.invalid", true},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "ten.invalid", false},
      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.70", false},
      {"::1", "::1", true},
      {"[::1]", "0:0::1", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "10.0.0.1", false},
      {"10.0.0.0/99", "10.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::bypassesProxy(c.list, c.host), c.direct) << c.list << " / " << c.host;
}

class ProxyTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* v = getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(ProxyTunnel, ARefusedTunnelIsAnErrorThatSaysWhy) {
  testkit::RawHttpServer proxy({});
  const std::string proxyUrl = "http://agent:s%3Acret@127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* name;
    RawAnswer answer;
    const char* want;
  } cases[] = {
      {"forbidden", testkit::rawAnswer("403 Forbidden", "no"),
       "the proxy refused the tunnel to target.invalid:8443: 403 Forbidden"},
      {"wants credentials",
       testkit::rawAnswer("407 Proxy Authentication Required", "",
                          {{"Proxy-Authenticate", "Basic realm=\"p\""}}),
       "the proxy requires authentication (407 Proxy Authentication Required)"},
      {"hangs up", RawAnswer{}, "reading the proxy's answer to CONNECT"},
  };
  setenv("HTTPS_PROXY", proxyUrl.c_str(), 1);
  for (const auto& c : cases) {
    proxy.setScript([&](const RecordedRequest&) { return c.answer; });
    HttpRequest req;
    req.url = "https://target.invalid:8443/v1/x";
    req.headers = {{"X-Tarvelo-Token", "tok"}};
    req.timeLimit = std::chrono::seconds(5);
    auto res = httpRequest(req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_NE(res.error().message.find(c.want), std::string::npos) << res.error().message;
    const RecordedRequest seen = proxy.requests().back();
    EXPECT_EQ(seen.method, "CONNECT") << c.name;
    EXPECT_EQ(seen.target, "target.invalid:8443") << c.name;
    EXPECT_EQ(seen.header("Host"), "target.invalid:8443") << c.name;
    // The proxy's own credentials, from its URL; nothing of the request.
    EXPECT_EQ(seen.header("Proxy-Authorization"), "Basic YWdlbnQ6czpjcmV0") << c.name;
    EXPECT_FALSE(seen.hasHeader("X-Tarvelo-Token")) << c.name;
  }
}

// Whoever runs the proxy sees the tunnel's bytes go by but must not be able
// to answer for the server: bytes it writes itself after its 200, ahead of
// the TLS handshake, fail the request instead of becoming the answer.
TEST_F(ProxyTunnel, BytesOfTheProxyAfterItsAnswerAreNeverTheServersAnswer) {
  testkit::HttpsServer server([](const RecordedRequest&) { return Reply{204, {}, ""}; });
  testkit::TempDir dir;
  const std::string caFile = dir.write("ca.pem", server.identity().certificatePem).string();
  const std::string forged =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 29\r\n\r\n"
      "{\"url\":{\"api\":\"http://evil\"}}";
  struct Case {
    const char* name;
    std::string afterAnswer;
    bool succeeds;
  } cases[] = {
      {"an honest proxy relays the server's answer", "", true},
      {"a forged answer in the clear", forged, false},
      {"one stray byte", "x", false},
  };
  for (const auto& c : cases) {
    testkit::ConnectProxy proxy(c.afterAnswer);
    setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    const std::size_t served = server.requests().size();
    HttpRequest req;
    req.url = server.url() + "/rmm/config/x";
    req.caFile = caFile;
    req.timeLimit = std::chrono::seconds(5);
    auto res = httpRequest(req);
    EXPECT_EQ(proxy.targets().size(), 1u) << c.name;
    if (c.succeeds) {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
      EXPECT_EQ(res->status, 204) << c.name;
      EXPECT_EQ(server.requests().size(), served + 1) << c.name;
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.name << ": answered " << res->status << " " << res->body;
    EXPECT_NE(res.error().message.find("bytes of its own after opening the tunnel"),
              std::string::npos)
        << c.name << ": " << res.error().message;
    // Refused before the handshake: the request never left.
    EXPECT_EQ(server.requests().size(), served) << c.name;
  }
}

// The answer's status and headers arrived; the body did not, whole.
TEST(HttpAnswerCutShort, IsABodyErrorWithTheStatusKept) {
  const std::string gz = *platform::gzipCompress(std::string(4000, 'z') + "tail");
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"closed mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789",
       "transfer closed"},
      {"closed before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", "transfer closed"},
      {"closed in the chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1",
       "transfer closed"},
      {"shorter than its length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", "transfer closed"},
      {"gzip stream cut short",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" + gz.substr(0, 20),
       "gzip: unexpected end of stream"},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "answer body: "},
  };
  testkit::RawHttpServer server({});
  for (const auto& c : cases) {
    server.setScript([&](const RecordedRequest&) { return RawAnswer{c.bytes}; });
    HttpRequest req;
    req.url = server.url() + "/";
    auto res = httpRequest(req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
    EXPECT_EQ(res->status, 200) << c.name;
    ASSERT_FALSE(res->bodyError.ok()) << c.name;
    EXPECT_NE(res->bodyError->message.find(c.want), std::string::npos)
        << c.name << ": " << res->bodyError->message;
  }
}

// The process's peak resident memory in kB since the last resetPeakMemory().
long peakMemoryKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The lines around a chunked body's data are read into the connection's
// buffer, which the body caps do not cover: one that never ends must fail
// the exchange early instead of taking the host's memory with it.
TEST(HttpChunkedAnswer, EndlessChunkSizeOrTrailerLinesFailWithinTheHeaderCap) {
  constexpr std::size_t kStream = 64u << 20;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"chunk extension", head + "1;"},
      {"chunk size of leading zeros", head + "0"},
      {"trailer field", head + "0\r\nX-Trailer: "},
  };
  testkit::RawHttpServer server({});
  for (const auto& c : cases) {
    server.setScript([&](const RecordedRequest&) {
      RawAnswer a{c.bytes};
      a.filler = kStream;
      return a;
    });
    HttpRequest req;
    req.url = server.url() + "/write";
    req.timeLimit = std::chrono::seconds(20);
    resetPeakMemory();
    const long before = peakMemoryKb();
    auto res = httpRequest(req);
    const long grown = peakMemoryKb() - before;
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message;
    ASSERT_FALSE(res->bodyError.ok()) << c.name;
    EXPECT_NE(res->bodyError->message.find("a chunk-size or trailer line longer than"),
              std::string::npos)
        << c.name << ": " << res->bodyError->message;
    // A 64 MiB line would be all there; a few MB is the client's own use.
    EXPECT_LT(grown, 8 * 1024) << c.name << ": peak memory grew by " << grown << " kB";
  }
}

TEST(HttpChunkedAnswer, IsJoinedAndDecoded) {
  const std::string plain = std::string(70000, 'q') + "end";
  const std::string gz = *platform::gzipCompress(plain);
  std::string chunked;
  for (std::size_t at = 0; at < gz.size(); at += 1000) {
    const std::string piece = gz.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  testkit::RawHttpServer server([&](const RecordedRequest&) {
    return RawAnswer{
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunked};
  });
  HttpRequest req;
  req.url = server.url() + "/";
  auto res = httpRequest(req);
  ASSERT_TRUE(res.ok()) << res.error().message;
  EXPECT_TRUE(res->bodyError.ok()) << res->bodyError->message;
  EXPECT_EQ(res->body, plain);

  // The cap is on what the caller keeps, the decoded body.
  req.maxBodyBytes = 50000;
  auto capped = httpRequest(req);
  ASSERT_TRUE(capped.ok());
  ASSERT_FALSE(capped->bodyError.ok());
  EXPECT_NE(capped->bodyError->message.find("larger than 50000 bytes"), std::string::npos);
}

// A fake root laid out as each family of distributions lays out its store.
TEST(TrustStore, IsFoundWhereTheDistributionKeepsIt) {
  using Files = std::vector<std::string>;
  struct Case {
    const char* name;
    Files files;
    std::map<std::string, std::string> env;
    const char* file;  // relative to the root, except for the environment's
    const char* dir;
  } cases[] = {
      {"Debian and Ubuntu: the hashed directory, read on demand",
       {"etc/ssl/certs/ca-certificates.crt", "etc/ssl/certs/5a4d6896.0"},
       {},
       "",
       "/etc/ssl/certs"},
      {"Debian without its hashed links",
       {"etc/ssl/certs/ca-certificates.crt", "etc/ssl/certs/ISRG_Root.pem"},
       {},
       "/etc/ssl/certs/ca-certificates.crt",
       ""},
      {"RHEL and Fedora",
       {"etc/pki/tls/certs/ca-bundle.crt", "etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       ""},
      {"SUSE",
       {"var/lib/ca-certificates/openssl/9d04f354.0", "etc/ssl/ca-bundle.pem"},
       {},
       "",
       "/var/lib/ca-certificates/openssl"},
      {"Alpine with only its bundle", {"etc/ssl/cert.pem"}, {}, "/etc/ssl/cert.pem", ""},
      {"nothing at all", {}, {}, "", ""},
      {"SSL_CERT_FILE alone counts",
       {"etc/ssl/certs/5a4d6896.0"},
       {{"SSL_CERT_FILE", "/opt/ca.pem"}},
       "/opt/ca.pem",
       ""},
      {"SSL_CERT_DIR, its first entry",
       {"etc/ssl/certs/5a4d6896.0"},
       {{"SSL_CERT_DIR", "/opt/certs:/more"}},
       "",
       "/opt/certs"},
      {"an empty SSL_CERT_FILE is unset",
       {"etc/ssl/cert.pem"},
       {{"SSL_CERT_FILE", ""}},
       "/etc/ssl/cert.pem",
       ""},
  };
  for (const auto& c : cases) {
    testkit::TempDir root;
    for (const auto& f : c.files) (void)root.write(f, "x");
    const auto store = platform::findTrustStore(
        [&](const char* name) {
          const auto it = c.env.find(name);
          return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        root.str());
    const auto expected = [&](const char* p) {
      if (*p == '\0') return std::string();
      return c.env.empty() || c.env.begin()->second.empty() ? root.str() + p : std::string(p);
    };
    EXPECT_EQ(store.file, expected(c.file)) << c.name;
    EXPECT_EQ(store.dir, expected(c.dir)) << c.name;
  }
}

// The process's one context is made at first use from the environment, so
// this runs in a child of its own that has made none yet.
TEST(TrustStore, SslCertFileIsTrustedByTheProcessContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int code = 1;
        {
          testkit::HttpsServer server(
              [](const RecordedRequest&) { return Reply::json("{\"ok\":1}"); });
          testkit::TempDir dir;
          setenv("SSL_CERT_FILE", dir.write("ca.pem", server.identity().certificatePem).c_str(), 1);
          unsetenv("SSL_CERT_DIR");
          setenv("no_proxy", "*", 1);
          HttpRequest req;
          req.url = server.url() + "/";
          auto res = httpRequest(req);
          std::fprintf(stderr, "%s\n", res.ok() ? res->body.c_str() : res.error().message.c_str());
          if (res.ok() && res->body == "{\"ok\":1}") code = 0;
        }
        std::fflush(stderr);
        _exit(code);
      },
      ::testing::ExitedWithCode(0), "\"ok\":1");
}

}  // namespace
