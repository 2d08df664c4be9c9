// Send against loopback servers: the request it makes, how it reads each
// kind of answer, and what it does when the exchange itself goes wrong.

#include "metrics/send.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "metrics/line_protocol.h"
#include "platform/net/gzip.h"
#include "testkit/eventually.h"
#include "testkit/http_server.h"
#include "testkit/log_recorder.h"
#include "testkit/raw_http_server.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using testkit::RawAnswer;
using testkit::RecordedRequest;

const Time kSendTime{std::chrono::nanoseconds(1765843200000000042)};

std::vector<MetricPoint> samplePoints(int cpus = 1) {
  const Tags tags{{"host", "web01"},
                  {"id", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
                  {"os_type", "server"},
                  {"token", "tok-secret"}};
  std::vector<MetricPoint> points;
  for (int i = 0; i < cpus; ++i) {
    MetricPoint cpu("cpu", tags, {field("usage_idle", 97.25), field("usage_user", 1.5)}, kSendTime);
    cpu.addTag("cpu", i == 0 ? "cpu-total" : "cpu" + std::to_string(i));
    points.push_back(std::move(cpu));
  }
  points.emplace_back(
      "mem", tags,
      std::vector<Field>{field("total", std::uint64_t{1} << 63), field("used_percent", 42.0)},
      kSendTime);
  MetricPoint disk("disk", tags, {field("free", std::uint64_t{1000})}, kSendTime);
  disk.addTag("path", "/mnt/my disk,a=b");
  points.push_back(std::move(disk));
  return points;
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("no_proxy", "127.0.0.1,localhost", 1); }
};

TEST_F(SendTest, PostsTheGzippedLinesToTheWriteEndpoint) {
  testkit::HttpServer server([](const RecordedRequest&) { return testkit::Reply{204, {}, ""}; });
  const auto points = samplePoints(3);
  const auto out = Send(server.url() + "/influx?db=other&u=x", points);
  ASSERT_TRUE(out.err.ok()) << out.err->message;
  EXPECT_FALSE(out.dropped);

  const RecordedRequest req = server.lastRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/influx/write?db=korvalinx");
  EXPECT_EQ(req.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(req.header("Content-Encoding"), "gzip");
  EXPECT_EQ(req.header("User-Agent"), kWriterUserAgent);
  EXPECT_EQ(req.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(req.hasHeader("Content-Length"));
  EXPECT_FALSE(req.hasHeader("Authorization"));
  EXPECT_FALSE(req.hasHeader("X-Tarvelo-Token"));
  auto text = platform::gzipDecompress(req.body);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, lineProtocol(points));
  EXPECT_NE(text->find("disk,host=web01,id=6ba7b810-9dad-11d1-80b4-00c04fd430c8,os_type=server,"
                       "path=/mnt/my\\ disk\\,a\\=b,token=tok-secret free=1000i "
                       "1765843200000000042\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("total=9223372036854775807i"), std::string::npos);
}

TEST_F(SendTest, ABodyOfManyPiecesArrivesWhole) {
  testkit::HttpServer server([](const RecordedRequest&) { return testkit::Reply{204, {}, ""}; });
  const auto points = samplePoints(20000);
  ASSERT_TRUE(Send(server.url(), points).err.ok());
  auto text = platform::gzipDecompress(server.lastRequest().body);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, lineProtocol(points));
  EXPECT_GT(text->size(), 2u << 20);  // many pieces of the compressor
}

// Lines made before the write (a rack's SNMP points, encoded as each scrape
// ended) follow the points' lines whole and once, in their order: a piece
// longer than the compressor's, an empty one, many short ones; and again
// whole when a kept connection turns out closed and the body is made anew.
TEST_F(SendTest, LinesMadeBeforehandFollowThePointsWholeEvenWhenSentAgain) {
  const auto points = samplePoints(3);
  std::vector<std::string> lines{std::string(), "snmp,target=a value=1i 1\n"};
  std::string big;
  while (big.size() < 40000) big += "snmp,oid=.1.3." + std::to_string(big.size()) + " value=2i 1\n";
  lines.push_back(big);
  for (int i = 0; i < 300; ++i)
    lines.push_back("snmp_scrape,target=t" + std::to_string(i) + " ok=true 1\n");
  std::string want = lineProtocol(points);
  for (const std::string& l : lines) want += l;

  int requests = 0;
  testkit::RawHttpServer server([&requests](const RecordedRequest&) {
    RawAnswer a = testkit::rawAnswer("204 No Content", "");
    // The first answer keeps the connection, which the server then ends as
    // the second write begins on it.
    a.closeAtNextRequest = ++requests == 1;
    return a;
  });
  platform::HttpConnection kept;
  SendSettings s;
  s.connection = &kept;
  for (int write = 0; write < 2; ++write) {
    SCOPED_TRACE(write);
    ASSERT_TRUE(Send(server.url(), points, lines, s).err.ok());
    auto text = platform::gzipDecompress(server.requests().back().body);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, want);
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(SendTest, AnEmptyListStillWritesAnEmptyCompressedBody) {
  testkit::HttpServer server([](const RecordedRequest&) { return testkit::Reply{204, {}, ""}; });
  ASSERT_TRUE(Send(server.url() + "/", {}).err.ok());
  const RecordedRequest req = server.lastRequest();
  EXPECT_EQ(req.target, "/write?db=korvalinx");
  EXPECT_FALSE(req.body.empty());
  auto text = platform::gzipDecompress(req.body);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
}

TEST_F(SendTest, CredentialsComeOnlyFromTheUrl) {
  testkit::HttpServer server([](const RecordedRequest&) { return testkit::Reply{204, {}, ""}; });
  const std::string withUser = "http://writer:s%3Acret@127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(Send(withUser, samplePoints()).err.ok());
  EXPECT_EQ(server.lastRequest().header("Authorization"), "Basic d3JpdGVyOnM6Y3JldA==");
  EXPECT_EQ(server.lastRequest().target, "/write?db=korvalinx");
}

TEST_F(SendTest, WritesOverAUnixSocket) {
  testkit::TempDir dir;
  const std::string socket = (dir / "influxdb.sock").string();
  testkit::RawHttpServer server(
      socket, [](const RecordedRequest&) { return testkit::rawAnswer("204 No Content", ""); });
  const auto points = samplePoints();
  const auto out = Send("unix://" + socket, points);
  ASSERT_TRUE(out.err.ok()) << out.err->message;
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest req = server.requests()[0];
  EXPECT_EQ(req.target, "/write?db=korvalinx");
  EXPECT_EQ(req.header("Host"), "127.0.0.1");
  auto text = platform::gzipDecompress(req.body);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, lineProtocol(points));
}

TEST_F(SendTest, EachAnswerMeansWhatTheServerSaid) {
  struct Case {
    const char* statusLine;
    std::string body;
    const char* error;    // "" for none
    const char* dropped;  // "" for none
  } cases[] = {
      {"204 No Content", "", "", ""},
      {"200 OK", "", "200 OK", ""},
      {"200 OK", "{}", "200 OK", ""},
      {"404 Not Found", "", "", "404 Not Found"},
      {"400 Bad Request", R"({"error":"partial write: field type conflict"})", "",
       "400 Bad Request: partial write: field type conflict"},
      {"400 Bad Request", R"({"error":"unable to parse 'cpu x': invalid field format"})", "",
       "400 Bad Request: unable to parse 'cpu x': invalid field format"},
      {"401 Unauthorized", R"({"error":"authorization failed"})", "",
       "401 Unauthorized: authorization failed"},
      {"404 Not Found", R"({"error":"database not found: \"korvalinx\""})",
       "404 Not Found: database not found: \"korvalinx\"", ""},
      {"500 Internal Server Error", R"({"error":"database not found: \"korvalinx\""})",
       "500 Internal Server Error: database not found: \"korvalinx\"", ""},
      {"500 Internal Server Error", R"({"error":"retention policy not found: autogen"})", "",
       "500 Internal Server Error: retention policy not found: autogen"},
      {"500 Internal Server Error",
       R"({"error":"partial write: points beyond retention policy dropped=3"})", "",
       "500 Internal Server Error: partial write: points beyond retention policy dropped=3"},
      {"500 Internal Server Error", R"({"error":"write failed: hinted handoff queue not empty"})",
       "", ""},
      {"500 Internal Server Error", R"({"error":"timeout"})", "500 Internal Server Error: timeout",
       ""},
      {"503 Service Unavailable", R"({"error":5})", "503 Service Unavailable", ""},
      {"500 Internal Server Error", "[1,2]", "500 Internal Server Error", ""},
      {"502 Bad Gateway", "<html><body>bad gateway</body></html>",
       "502 Bad Gateway: An error response was received while attempting to write metrics. "
       "Error: <html><body>bad gateway</body></html>",
       ""},
      {"404 Not Here", "not json",
       "404 Not Here: An error response was received while attempting to write metrics. "
       "Error: not json",
       ""},
      {"500", "", "500", ""},
      {"301 Moved Permanently", "", "301 Moved Permanently", ""},
  };
  testkit::RawHttpServer server({});
  for (const auto& c : cases) {
    server.setScript([&c](const RecordedRequest&) {
      return testkit::rawAnswer(c.statusLine, c.body, {{"Location", "/elsewhere"}});
    });
    const auto out = Send(server.url(), samplePoints());
    const std::string name = std::string(c.statusLine) + " " + c.body;
    EXPECT_EQ(out.err.ok() ? "" : out.err->message, c.error) << name;
    EXPECT_EQ(out.dropped.value_or(""), c.dropped) << name;
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));  // no redirect was followed
}

TEST_F(SendTest, UrlsThatCannotBeWrittenToFailBeforeAnyRequest) {
  struct Case {
    std::string url;
    const char* error;
  } cases[] = {
      {"", "unsupported scheme \"\""},
      {"ftp://127.0.0.1/x", "unsupported scheme \"ftp\""},
      {"http://127.0.0.1:port",
       "parse \"http://127.0.0.1:port\": invalid port \":port\" after host"},
      {"http:nohost", "failed doing req: no host in the URL"},
      {"unix://", "failed doing req: no socket path in the URL"},
  };
  for (const auto& c : cases) {
    const auto out = Send(c.url, samplePoints());
    ASSERT_FALSE(out.err.ok()) << c.url;
    EXPECT_EQ(out.err->message, c.error) << c.url;
  }
}

// None of these may hang, crash, keep a connection open or leave a thread.
TEST_F(SendTest, ABrokenExchangeFailsCleanly) {
  enum class Kind { Silent, Huge, CutShort, HugeError };
  struct Case {
    const char* name;
    Kind kind;
    const char* wantInError;
  } cases[] = {
      {"accepts and never answers", Kind::Silent, "timed out"},
      {"answers with a 100 MB body", Kind::Huge, "answer body larger than 1048576 bytes"},
      {"closes in the middle of the body", Kind::CutShort, "transfer closed"},
      {"a 404 with a 100 MB body", Kind::HugeError, "answer body larger than 1048576 bytes"},
  };
  const auto script = [](Kind kind) {
    RawAnswer a;
    switch (kind) {
      case Kind::Silent: a.hold = true; break;
      case Kind::Huge:
        a.bytes = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 104857600\r\n\r\n";
        a.filler = 100u << 20;
        break;
      case Kind::HugeError:
        a.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 104857600\r\n\r\n";
        a.filler = 100u << 20;
        break;
      case Kind::CutShort:
        a.bytes = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"error\":";
        break;
    }
    return a;
  };
  testkit::RawHttpServer server({});
  const int threadsBefore = threadCount();
  for (const auto& c : cases) {
    server.setScript([&, kind = c.kind](const RecordedRequest&) { return script(kind); });
    SendSettings s;
    s.timeLimit = 300ms;  // the 5 s of the service, shortened for the silent server
    if (c.kind == Kind::Huge || c.kind == Kind::HugeError) s.timeLimit = 20s;
    const auto out = Send(server.url(), samplePoints(), s);
    ASSERT_FALSE(out.err.ok()) << c.name;
    EXPECT_TRUE(out.err->message.starts_with("failed doing req: ")) << out.err->message;
    EXPECT_NE(out.err->message.find(c.wantInError), std::string::npos) << out.err->message;
    EXPECT_TRUE(testkit::eventually([&] { return server.openConnections() == 0; }))
        << c.name << ": the client kept its connection";
  }
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(SendTest, TransportFailuresNameTheirCause) {
  const testkit::RefusingPort refusing;
  const auto refused = Send("http://127.0.0.1:" + std::to_string(refusing.port()), samplePoints());
  ASSERT_FALSE(refused.err.ok());
  EXPECT_TRUE(refused.err->message.starts_with("failed doing req: ")) << refused.err->message;

  testkit::TempDir dir;
  const auto noSocket = Send("unix://" + (dir / "absent.sock").string(), samplePoints());
  ASSERT_FALSE(noSocket.err.ok());
  EXPECT_TRUE(noSocket.err->message.starts_with("failed doing req: ")) << noSocket.err->message;
}

TEST_F(SendTest, HttpsVerifiesTheServer) {
  testkit::HttpsServer server([](const RecordedRequest&) { return testkit::Reply{204, {}, ""}; });
  const auto untrusted = Send(server.url(), samplePoints());
  ASSERT_FALSE(untrusted.err.ok());
  EXPECT_TRUE(untrusted.err->message.starts_with("failed doing req: ")) << untrusted.err->message;
  EXPECT_TRUE(server.requests().empty());

  testkit::TempDir dir;
  SendSettings s;
  s.caFile = dir.write("ca.pem", server.identity().certificatePem).string();
  const auto trusted = Send(server.url() + "/db", samplePoints(), s);
  ASSERT_TRUE(trusted.err.ok()) << trusted.err->message;
  EXPECT_EQ(server.lastRequest().target, "/db/write?db=korvalinx");
}

// Where the environment names a proxy, an http URL is written through it.
TEST_F(SendTest, TheEnvironmentsProxyCarriesTheWrite) {
  testkit::HttpServer proxy([](const RecordedRequest&) { return testkit::Reply{204, {}, ""}; });
  unsetenv("no_proxy");
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  const auto out = Send("http://influx.example.invalid:8086/x", samplePoints());
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(out.err.ok()) << out.err->message;
  EXPECT_EQ(proxy.lastRequest().target, "http://influx.example.invalid:8086/x/write?db=korvalinx");
}

}  // namespace
}  // namespace metrics
