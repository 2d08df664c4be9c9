// The configuration exchange with a real HTTP server on loopback: what the
// agent asks for, what it sends, and how it reads every kind of answer.

#include "config/remote.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/json_form.h"
#include "platform/net/gzip.h"
#include "testkit/agent_ids.h"
#include "testkit/http_server.h"

namespace {

using namespace std::chrono_literals;
using testkit::HttpServer;
using testkit::Reply;

// Written in upper case on purpose: the path must carry the lower-case form.
const char* kUuidUpper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
using testkit::kUuid;
const char* kOtherUuid = "00000000-0000-4000-8000-000000000001";

// A port on loopback that is bound but not listening: a connection to it is
// refused at once, and nobody else can take it while the socket is open.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class RemoteConfig : public ::testing::Test {
 protected:
  void SetUp() override { setenv("no_proxy", "127.0.0.1,localhost", 1); }

  // A completed record, as the agent holds it after reading config.yml.
  config::Config record() const {
    config::Config c;
    c.Token = "tok-1234";
    c.UUID = *platform::Uuid::parse(kUuidUpper);
    c.Interval = {3h, 10min, 30s};
    c.URL = {server.url(), "http://127.0.0.1:9/metrics"};
    return c;
  }

  std::string configUrl() const { return server.url() + "/rmm/config/" + kUuid; }

  HttpServer server;
};

TEST_F(RemoteConfig, ReadAsksForOurUuidWithTheTokenAndAcceptsGzip) {
  server.setHandler([](const testkit::RecordedRequest&) { return Reply::json("{}"); });
  auto c = record();
  const auto read = config::ReadRemote(c);
  EXPECT_TRUE(read.ok()) << read.error().message;
  const auto seen = server.lastRequest();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, std::string("/rmm/config/") + kUuid);
  EXPECT_EQ(seen.header("X-Tarvelo-Token"), "tok-1234");
  EXPECT_EQ(seen.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Every kind of answer, and what the record looks like after it. A failed
// read leaves the record exactly as it was.
TEST_F(RemoteConfig, ReadJudgesEachAnswer) {
  const auto gzipped = [](const std::string& plain) {
    Reply r = Reply::json(*platform::gzipCompress(plain));
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    bool notExist;
    bool unauthorized;
    std::string err;  // "" for none; "*" for any error
    void (*change)(config::Config&);
  };
  const auto same = [](config::Config&) {};
  const Case cases[] = {
      {"204 means the server has none", Reply{204, {}, ""}, true, false, "", same},
      {"401 is a refused token", Reply::json("{\"debug\":true}", 401), false, true, "", same},
      {"500", Reply::json("{\"debug\":true}", 500), false, false,
       "error bad status code '500' returned by '" + configUrl() + "'", same},
      {"206 is already a bad status", Reply::json("{\"debug\":true}", 206), false, false,
       "error bad status code '206' returned by '" + configUrl() + "'", same},
      {"201 is read like 200", Reply::json("{\"debug\":true}", 201), false, false, "",
       [](config::Config& c) { c.Debug = true; }},
      {"only debug", Reply::json("{\"debug\":true}"), false, false, "",
       [](config::Config& c) { c.Debug = true; }},
      {"gzip answer", gzipped(R"({"metrics":true,"url":{"metrics":"http://m"}})"), false, false, "",
       [](config::Config& c) {
         c.Metrics = true;
         c.URL.Metrics = "http://m";
       }},
      {"an interval below its minimum gets the default",
       Reply::json(R"({"interval":{"inventory":30000000000,"update":0,"metrics":-5}})"), false,
       false, "", same},
      {"keys in any case, null keeps", Reply::json(R"({"DEBUG":true,"Token":null,"URL":null})"),
       false, false, "", [](config::Config& c) { c.Debug = true; }},
      {"new identity and token",
       Reply::json(std::string(R"({"uuid":")") + kOtherUuid + R"(","token":"tok-2"})"), false,
       false, "",
       [](config::Config& c) {
         c.UUID = *platform::Uuid::parse(kOtherUuid);
         c.Token = "tok-2";
       }},
      {"an interval as text", Reply::json(R"({"debug":true,"interval":{"inventory":"10m"}})"),
       false, false,
       "config: \"interval.inventory\" must be a whole number of nanoseconds, not string", same},
      {"an interval with a fraction", Reply::json(R"({"interval":{"update":1.5e12}})"), false,
       false, "config: \"interval.update\" must be a whole number of nanoseconds, not number",
       same},
      {"a boolean as text", Reply::json(R"({"debug":"true"})"), false, false,
       "config: \"debug\" must be a boolean, not string", same},
      {"an array instead of an object", Reply::json(R"([{"debug":true}])"), false, false,
       "config: \"configuration\" must be an object, not array", same},
      {"interval as a number", Reply::json(R"({"interval":5})"), false, false,
       "config: \"interval\" must be an object, not number", same},
      {"garbage", Reply::json("{\"debug\":tru"), false, false,
       "config: the answer is not valid JSON", same},
      {"an empty body", Reply::json(""), false, false, "config: the answer is not valid JSON",
       same},
      {"an empty uuid", Reply::json(R"({"debug":true,"uuid":""})"), false, false, "*", same},
      {"a malformed uuid", Reply::json(R"({"uuid":"6ba7b810-9dad-11d1-80b4"})"), false, false, "*",
       same},
      {"not JSON at all", Reply::withType(200, "text/html", "<html>{}</html>"), false, false,
       "bad Content-Type return", same},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.setHandler([&](const testkit::RecordedRequest&) { return tc.reply; });
    auto c = record();
    const auto read = config::ReadRemote(c);
    const bool refused = !read.ok() && read.error().unauthorized;
    EXPECT_EQ(read.ok() && read->notExist, tc.notExist);
    EXPECT_EQ(refused, tc.unauthorized);
    if (tc.err.empty()) {
      EXPECT_TRUE(read.ok() || refused) << read.error().message;
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_FALSE(refused);
      if (tc.err != "*") {
        EXPECT_EQ(read.error().message, tc.err);
      }
      EXPECT_FALSE(read.error().message.empty());
    }
    auto want = record();
    tc.change(want);
    EXPECT_EQ(c, want) << config::toJson(c);
  }
}

TEST_F(RemoteConfig, ReadThatReachesNoServerIsAnError) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  auto c = record();
  c.URL.API = refusing.url();
  const auto before = c;
  const auto read = config::ReadRemote(c);
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().message.empty());
  EXPECT_FALSE(read.error().unauthorized);
  EXPECT_EQ(c, before);
}

// Answers far larger than any configuration: a few MiB of unknown data next to
// the real keys is read, a few MiB of garbage or of nesting fails cleanly.
TEST_F(RemoteConfig, HugeAnswersNeitherCrashNorChangeTheRecordWhenBad) {
  const std::string filler(4u << 20, 'x');
  const std::string nesting = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"big unknown key", R"({"debug":true,"padding":")" + filler + "\"}", true},
      {"big unterminated text", R"({"debug":true,"padding":")" + filler, false},
      {"deep nesting under an unknown key", R"({"debug":true,"x":)" + nesting + "}", true},
      {"deep nesting as the document", nesting, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.setHandler([&](const testkit::RecordedRequest&) { return Reply::json(tc.body); });
    auto c = record();
    const auto read = config::ReadRemote(c);
    EXPECT_EQ(read.ok(), tc.ok) << (read.ok() ? "" : read.error().message);
    auto want = record();
    want.Debug = tc.ok;
    EXPECT_EQ(c, want);
  }
}

TEST_F(RemoteConfig, WriteCompletesTheRecordAndPostsItsJsonGzipped) {
  auto c = record();
  c.Interval.Inventory = 0s;  // check() gives the default before the upload
  c.Supervisor = true;
  const auto wrote = config::WriteRemote(c);
  EXPECT_TRUE(wrote.ok()) << wrote.error().message;
  EXPECT_EQ(c.Interval.Inventory, 10min);

  const auto seen = server.lastRequest();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, std::string("/rmm/config/") + kUuid);
  EXPECT_EQ(seen.header("X-Tarvelo-Token"), "tok-1234");
  EXPECT_EQ(seen.header("Content-Encoding"), "gzip");
  auto plain = platform::gzipDecompress(seen.body);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(*plain, config::toJson(c));
  EXPECT_NE(plain->find("\"inventory\":600000000000"), std::string::npos) << *plain;
}

// A record with no identity yet gets one before the upload, and the upload
// goes to that identity's path.
TEST_F(RemoteConfig, WriteGivesANewRecordItsIdentityFirst) {
  config::Config c;
  c.Token = "tok-new";
  c.URL.API = server.url();
  const auto wrote = config::WriteRemote(c);
  EXPECT_TRUE(wrote.ok()) << wrote.error().message;
  ASSERT_FALSE(c.UUID.isNil());
  EXPECT_EQ(server.lastRequest().target, "/rmm/config/" + c.UUID.text());
}

TEST_F(RemoteConfig, WriteJudgesTheStatusAndIgnoresTheBody) {
  struct Case {
    const char* name;
    Reply reply;
    bool unauthorized;
    std::string err;
  } cases[] = {
      {"200 with garbage", Reply::withType(200, "text/plain", "not json"), false, ""},
      {"201 empty", Reply{201, {}, ""}, false, ""},
      {"204", Reply{204, {}, ""}, false, ""},
      {"401", Reply::json("{}", 401), true, ""},
      {"500", Reply::json("{}", 500), false,
       "error bad status code '500' returned by '" + configUrl() + "'"},
      {"404", Reply::withType(404, "text/plain", "no"), false,
       "error bad status code '404' returned by '" + configUrl() + "'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.setHandler([&](const testkit::RecordedRequest&) { return tc.reply; });
    auto c = record();
    const auto wrote = config::WriteRemote(c);
    const bool refused = !wrote.ok() && wrote.error().unauthorized;
    EXPECT_EQ(refused, tc.unauthorized);
    if (tc.err.empty()) {
      EXPECT_TRUE(wrote.ok() || refused) << wrote.error().message;
    } else {
      ASSERT_FALSE(wrote.ok());
      EXPECT_FALSE(refused);
      EXPECT_EQ(wrote.error().message, tc.err);
    }
  }
}

TEST_F(RemoteConfig, WriteThatReachesNoServerIsAnError) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  auto c = record();
  c.URL.API = refusing.url();
  const auto wrote = config::WriteRemote(c);
  ASSERT_FALSE(wrote.ok());
  EXPECT_FALSE(wrote.error().message.empty());
  EXPECT_FALSE(wrote.error().unauthorized);
}

}  // namespace
