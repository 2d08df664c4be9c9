#include "platform/net/ws_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "testkit/loopback.h"
#include "testkit/refusing_port.h"
#include "testkit/temp_dir.h"
#include "testkit/ws_server.h"

namespace {

using namespace std::chrono_literals;
using platform::WsClient;
using platform::WsOptions;
using testkit::WsFrame;
using testkit::WsServer;
namespace op = testkit::ws_opcode;

WsOptions quick() {
  WsOptions o;
  o.handshakeTimeout = 2s;
  return o;
}

std::unique_ptr<WsClient> dial(WsServer& server, WsOptions options = quick(),
                               const std::string& path = "/") {
  auto client = WsClient::connect(server.url(path), options);
  EXPECT_TRUE(client.ok()) << client.error().message;
  EXPECT_TRUE(server.waitForClient());
  return client.ok() ? std::move(client.value()) : nullptr;
}

// read() in the background, so the test can talk to the server meanwhile.
std::future<platform::Result<platform::WsMessage>> readAsync(WsClient& c) {
  return std::async(std::launch::async, [&c] { return c.read(); });
}

// read() that gives up after `timeout` by closing the client, so that a read
// which would wait forever fails the test instead of hanging it.
platform::Result<platform::WsMessage> readWithin(WsClient& c, std::chrono::milliseconds timeout) {
  auto pending = readAsync(c);
  if (pending.wait_for(timeout) == std::future_status::ready) return pending.get();
  c.close();
  pending.wait();
  return platform::Error("the read was still waiting after " + std::to_string(timeout.count()) +
                         "ms");
}

// The descriptor of this process's socket connected to `server`: the one
// whose peer is the server's port (the server's own sockets have it as their
// local port). -1 when there is none.
int clientSocketTo(const WsServer& server) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.ss_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) == server.port()) {
      return fd;
    }
  }
  return -1;
}

struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(WsClient, UpgradeRequestCarriesTheHeaderAsSpelledAndOffersNoExtension) {
  WsServer server;
  WsOptions o = quick();
  o.headers.push_back({"X-Tarvelo-Token", "tok-123"});
  auto client = dial(server, o, "/rmm/ws/abc?x=1");
  ASSERT_TRUE(client);
  const auto reqs = server.upgradeRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.target, "/rmm/ws/abc?x=1");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.header("Sec-WebSocket-Version"), "13");
  EXPECT_EQ(r.header("Sec-WebSocket-Extensions"), "");
  EXPECT_EQ(r.header("Sec-WebSocket-Protocol"), "");
  bool spelled = false;
  for (const auto& [name, value] : r.headers)
    spelled |= name == "X-Tarvelo-Token" && value == "tok-123";
  EXPECT_TRUE(spelled) << "token header missing or respelled";
}

// The agent's token travels in one of these headers; a value that breaks
// the header block, or one the request writer cannot encode, is refused
// before anything is dialed, and the error never repeats the value.
TEST(WsClient, UpgradeHeadersThatWouldBreakTheRequestAreRefusedBeforeDialing) {
  const std::string token = "X-Tarvelo-Token";
  struct Case {
    const char* name;
    platform::WsHeader header;
    std::string wantInError;  // empty: accepted
  } cases[] = {
      {"CR LF in the value", {token, "secret\r\nX-Injected: 1"}, "invalid header field value"},
      {"bare LF in the value", {token, "secret\nX-Injected: 1"}, "invalid header field value"},
      {"NUL in the value", {token, std::string("secret\0x", 8)}, "invalid header field value"},
      {"line break in the name", {"X-A\r\nX-Injected", "secret"}, "invalid header field name"},
      {"empty name", {"", "secret"}, "invalid header field name"},
      {"100 KiB value", {token, "secret" + std::string(100 << 10, 's')}, "longer than 16384"},
      {"a field of 16 KiB exactly", {token, std::string((16 << 10) - token.size(), 's')}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    WsOptions o = quick();
    o.headers.push_back(c.header);
    auto client = WsClient::connect(server.url(), o);
    if (c.wantInError.empty()) {
      ASSERT_TRUE(client.ok()) << client.error().message;
      const auto reqs = server.upgradeRequests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].header(c.header.name), c.header.value);
      continue;
    }
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().message.find(c.wantInError), std::string::npos)
        << client.error().message;
    EXPECT_EQ(client.error().message.find("secret"), std::string::npos) << "the value leaked";
    EXPECT_TRUE(server.upgradeRequests().empty());
  }
}

// Host and target are written into the request line and the Host header as
// they are, so a URL that could split them is refused.
TEST(WsClient, UrlsWithControlCharactersOrSpacesAreRefusedBeforeDialing) {
  WsServer server;
  const std::string base = server.url("");
  const std::string authority = base.substr(std::string("ws://").size());
  const std::string urls[] = {
      base + "/a\r\nX-Injected: 1",    // a header line after the request line
      base + "\r\nX-Injected: 1",      // one in the Host header
      base + "/a b",                   // a request line of four words
      "ws:// " + authority + "/",      // a space before the host
      base + "/?q=\t",                 // a tab in the query
      base + "/\x7f",                  // DEL
      base + std::string("/a\0b", 4),  // NUL, which would cut the target short
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(testing::PrintToString(url));
    const auto parsed = platform::parseWsUrl(url);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message.find("control character or space"), std::string::npos)
        << parsed.error().message;
    // The text goes to logs: none of the URL's control characters in it.
    for (const char ch : parsed.error().message) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
    EXPECT_FALSE(WsClient::connect(url, quick()).ok());
  }
  EXPECT_TRUE(server.upgradeRequests().empty());
}

TEST(WsClient, DataFramesBothWaysWithEveryLengthForm) {
  WsServer server;
  auto client = dial(server);
  ASSERT_TRUE(client);
  // Lengths that take the 7-bit, 16-bit and 64-bit forms, and bytes that are
  // not UTF-8 in a text frame: the payload is opaque.
  const std::string sizes[] = {"hi", std::string(300, 'm'), std::string(70000, 'L'),
                               std::string("\xff\xfe;\x00junk", 8)};
  for (const auto& payload : sizes) {
    for (const bool binary : {false, true}) {
      SCOPED_TRACE(std::to_string(payload.size()) + (binary ? " binary" : " text"));
      ASSERT_TRUE(binary ? server.sendBinary(payload) : server.sendText(payload));
      auto got = client->read();
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->data, payload);
      EXPECT_EQ(got->binary, binary);

      ASSERT_TRUE(client->write(payload, binary).ok());
      auto frame = server.nextFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->opcode, binary ? op::binary : op::text);
      EXPECT_TRUE(frame->masked);
      EXPECT_TRUE(frame->fin);
      EXPECT_EQ(frame->payload, payload);
    }
  }
}

// Frames queued without waiting go out whole, in order with the written ones.
TEST(WsClient, SentFramesGoOutInOrderWithWrittenOnes) {
  WsServer server;
  auto client = dial(server);
  ASSERT_TRUE(client);
  client->send("one", false);
  client->send(std::string(70000, 'b'), true);
  ASSERT_TRUE(client->write("three", false).ok());
  const std::pair<std::string, int> want[] = {
      {"one", op::text}, {std::string(70000, 'b'), op::binary}, {"three", op::text}};
  for (const auto& [payload, opcode] : want) {
    auto frame = server.nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, opcode);
    EXPECT_EQ(frame->payload, payload);
  }
  // On a connection already closed, a send is dropped quietly.
  client->close();
  client->send("late", false);
  EXPECT_FALSE(client->read().ok());
  EXPECT_TRUE(server.waitForDisconnect());
}

TEST(WsClient, FragmentsAreJoinedEmptyMessagesSkippedAndPongsIgnored) {
  WsServer server;
  auto client = dial(server);
  ASSERT_TRUE(client);
  server.sendText("");
  server.sendFrame(op::pong, "unsolicited");
  server.sendFrame(op::binary, "");
  server.sendFrame(op::text, "ab", false);
  server.sendFrame(op::ping, "mid");  // control frames may sit between fragments
  server.sendFrame(op::continuation, "", false);
  server.sendFrame(op::continuation, "cd", true);
  auto got = client->read();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->data, "abcd");
  EXPECT_FALSE(got->binary);
  auto pong = server.nextFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, op::pong);
  EXPECT_EQ(pong->payload, "mid");
}

// A reader that falls behind holds the server back at the inbox's limit (by
// count, or by bytes); taking messages makes room, and reading resumes.
TEST(WsClient, ABacklogPastTheInboxLimitIsReadWholeAndInOrder) {
  struct Case {
    const char* name;
    std::size_t limit;
    int messages;
    std::size_t size;
  } cases[] = {
      {"more messages than the inbox holds", WsOptions{}.maxMessageSize, 3000, 8},
      {"more bytes than the inbox holds", 4096, 100, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    WsOptions o = quick();
    o.maxMessageSize = c.limit;
    auto client = dial(server, o);
    ASSERT_TRUE(client);
    for (int i = 0; i < c.messages; ++i) {
      std::string payload = std::to_string(i);
      payload.resize(c.size, '.');
      ASSERT_TRUE(server.sendText(payload));
    }
    ASSERT_TRUE(server.sendPing("behind"));
    // Time for the client's I/O thread to fill its inbox and stop.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < c.messages; ++i) {
      auto got = readWithin(*client, 5s);
      ASSERT_TRUE(got.ok()) << "message " << i << ": " << got.error().message;
      ASSERT_EQ(got->data.substr(0, got->data.find('.')), std::to_string(i));
    }
    auto pong = server.nextFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, op::pong);
    EXPECT_EQ(pong->payload, "behind");
  }
}

TEST(WsClient, PingIsAnsweredWithTheSamePayloadWhileTheReaderWaits) {
  WsServer server;
  auto client = dial(server);
  ASSERT_TRUE(client);
  auto pending = readAsync(*client);
  for (const std::string& payload : {std::string(), std::string("p1"), std::string(125, 'x')}) {
    ASSERT_TRUE(server.sendPing(payload));
    auto pong = server.nextFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, op::pong);
    EXPECT_TRUE(pong->masked);
    EXPECT_EQ(pong->payload, payload);
  }
  server.sendText("done");
  auto got = pending.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data, "done");
}

TEST(WsClient, CloseIsAnsweredWithItsStatusCodeAndEndsTheRead) {
  struct Case {
    const char* name;
    std::optional<uint16_t> code;
    std::string reason;
    std::string echo;
  } cases[] = {
      {"code and reason", 1001, "going away", std::string("\x03\xe9", 2)},
      {"code only", 4000, "", std::string("\x0f\xa0", 2)},
      {"no payload", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    auto client = dial(server);
    ASSERT_TRUE(client);
    auto pending = readAsync(*client);
    ASSERT_TRUE(server.sendClose(c.code, c.reason));
    auto echo = server.nextFrame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->opcode, op::close);
    EXPECT_EQ(echo->payload, c.echo);
    auto got = pending.get();
    EXPECT_FALSE(got.ok());
    // The connection is closing: data writes are refused without a frame.
    EXPECT_FALSE(client->write("late", false).ok());
    client->close();
    EXPECT_TRUE(server.waitForDisconnect());
    EXPECT_EQ(server.receivedFrames().size(), 1u);
  }
}

TEST(WsClient, APongThatCannotGoOutInTimeIsDroppedNotQueuedForever) {
  WsServer server;
  WsOptions o = quick();
  o.controlWriteTimeout = 100ms;
  auto client = dial(server, o);
  ASSERT_TRUE(client);
  server.pauseReading(true);
  // Larger than what the socket buffers of both ends hold: the write waits.
  const std::string big(32 << 20, 'b');
  auto bigWrite = std::async(std::launch::async, [&] { return client->write(big, true); });
  auto pending = readAsync(*client);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(server.sendPing("too late"));
  std::this_thread::sleep_for(400ms);
  server.pauseReading(false);
  EXPECT_TRUE(bigWrite.get().ok());
  // The connection carries on: data both ways, and the pong never went out.
  ASSERT_TRUE(server.sendText("still there"));
  auto got = pending.get();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->data, "still there");
  ASSERT_TRUE(client->write("after", false).ok());
  // 32 MiB through a loaded machine under ThreadSanitizer can take longer
  // than the usual wait; the wait ends as soon as the frame is in.
  auto first = server.nextFrame(60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.size(), big.size());
  auto second = server.nextFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, "after");
}

TEST(WsClient, CloseEndsAPendingReadAndLaterWritesWithoutSendingACloseFrame) {
  WsServer server;
  auto client = dial(server);
  ASSERT_TRUE(client);
  auto pending = readAsync(*client);
  std::this_thread::sleep_for(20ms);
  client->close();
  client->close();
  EXPECT_FALSE(pending.get().ok());
  const auto w = client->write("x", false);
  EXPECT_FALSE(w.ok());
  EXPECT_TRUE(w.transportLost);
  EXPECT_TRUE(server.waitForDisconnect());
  EXPECT_TRUE(server.receivedFrames().empty());
}

TEST(WsClient, ServerDroppingTheConnectionFailsReadAndWrite) {
  WsServer server;
  auto client = dial(server);
  ASSERT_TRUE(client);
  server.dropClient();
  EXPECT_FALSE(client->read().ok());
  platform::WsWriteOutcome w;
  // The first write after a reset may still be accepted by the kernel.
  for (int i = 0; i < 50 && w.ok(); ++i) w = client->write(std::string(1000, 'x'), false);
  EXPECT_FALSE(w.ok());
  EXPECT_TRUE(w.transportLost);
}

TEST(WsClient, FramesRightBehindTheUpgradeAnswerAreRead) {
  WsServer server;
  server.acceptUpgrades(testkit::wsFrameBytes(op::text, "A42") +
                        testkit::wsFrameBytes(op::binary, "next"));
  auto client = dial(server);
  ASSERT_TRUE(client);
  auto first = client->read();
  auto second = client->read();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->data, "A42");
  EXPECT_EQ(second->data, "next");
  EXPECT_TRUE(second->binary);
}

TEST(WsClient, ProtocolViolationsFailTheReadInsteadOfMisreadingTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"masked server frame", std::string("\x81\x82\x01\x02\x03\x04\x60\x60", 8)},
      {"reserved bit", std::string("\xc1\x01x", 3)},
      {"unknown opcode", std::string("\x83\x01x", 3)},
      {"continuation without message", std::string("\x80\x01x", 3)},
      {"new message inside a fragmented one",
       std::string("\x01\x01x", 3) + std::string("\x81\x01y", 3)},
      {"fragmented ping", std::string("\x09\x01x", 3)},
      {"oversized ping", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p')},
      {"one-byte close", std::string("\x88\x01x", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    auto client = dial(server);
    ASSERT_TRUE(client);
    ASSERT_TRUE(server.sendRaw(c.bytes));
    EXPECT_FALSE(client->read().ok());
  }
}

// The limit is decided on the length a frame announces, so a peer claiming
// far more than memory holds is turned away before a byte is buffered.
TEST(WsClient, MessagesOverTheSizeLimitFailTheReadAndCloseTheConnection) {
  constexpr std::size_t kLimit = 100;
  struct Case {
    const char* name;
    std::size_t limit;
    std::string bytes;
    std::string wantData;  // empty: the read fails
  } cases[] = {
      {"a frame announcing 2^62 bytes", kLimit,
       testkit::wsFrameHeaderBytes(op::binary, uint64_t{1} << 62), ""},
      {"one frame a byte over", kLimit, testkit::wsFrameBytes(op::text, std::string(101, 'o')), ""},
      {"fragments adding up to a byte over", kLimit,
       testkit::wsFrameBytes(op::text, std::string(60, 'a'), false) +
           testkit::wsFrameBytes(op::continuation, std::string(40, 'b'), false) +
           testkit::wsFrameBytes(op::continuation, "c"),
       ""},
      {"a continuation announcing 2^62 bytes", kLimit,
       testkit::wsFrameBytes(op::text, "start", false) +
           testkit::wsFrameHeaderBytes(op::continuation, uint64_t{1} << 62),
       ""},
      {"fragments adding up to the limit exactly", kLimit,
       testkit::wsFrameBytes(op::binary, std::string(60, 'a'), false) +
           testkit::wsFrameBytes(op::ping, "between") +
           testkit::wsFrameBytes(op::continuation, std::string(40, 'b')),
       std::string(60, 'a') + std::string(40, 'b')},
      {"the default limit, a frame announcing a byte over", WsOptions{}.maxMessageSize,
       testkit::wsFrameHeaderBytes(op::text, (uint64_t{64} << 20) + 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    WsOptions o = quick();
    o.maxMessageSize = c.limit;
    auto client = dial(server, o);
    ASSERT_TRUE(client);
    ASSERT_TRUE(server.sendRaw(c.bytes));
    auto got = readWithin(*client, 5s);
    if (!c.wantData.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(got->data, c.wantData);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_NE(
        got.error().message.find("message too big (limit " + std::to_string(c.limit) + " bytes)"),
        std::string::npos)
        << got.error().message;
    EXPECT_TRUE(server.waitForDisconnect(2s));
    const auto w = client->write("after", false);
    EXPECT_FALSE(w.ok());
    EXPECT_TRUE(w.transportLost);
    // The failure stays: the stream cannot be read past the refused frame.
    EXPECT_FALSE(client->read().ok());
  }
}

// The agent starts programs; a socket they inherit would outlive the client.
TEST(WsClient, TheSocketIsNotInheritedByProgramsTheAgentStarts) {
  WsServer server;
  auto client = dial(server);
  ASSERT_TRUE(client);
  const int fd = clientSocketTo(server);
  ASSERT_GE(fd, 0) << "no socket connected to the test server";
  const int flags = ::fcntl(fd, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

// With a second descriptor of the socket open (as a child program could
// hold), closing one is not the end of the connection; the client shuts it
// down first, whichever way it lets go.
TEST(WsClient, LettingGoEndsTheConnectionEvenWhileTheSocketIsShared) {
  struct Case {
    const char* name;
    std::function<void(WsServer&, std::unique_ptr<WsClient>&)> letGo;
  } cases[] = {
      {"close()", [](WsServer&, std::unique_ptr<WsClient>& c) { c->close(); }},
      {"destruction", [](WsServer&, std::unique_ptr<WsClient>& c) { c.reset(); }},
      {"a message over the limit",
       [](WsServer& s, std::unique_ptr<WsClient>& c) {
         ASSERT_TRUE(s.sendRaw(testkit::wsFrameHeaderBytes(op::binary, 1 << 20)));
         EXPECT_FALSE(readWithin(*c, 5s).ok());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    WsOptions o = quick();
    o.maxMessageSize = 1000;
    auto client = dial(server, o);
    ASSERT_TRUE(client);
    const int fd = clientSocketTo(server);
    ASSERT_GE(fd, 0) << "no socket connected to the test server";
    OwnedFd copy{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    ASSERT_GE(copy.fd, 0);
    c.letGo(server, client);
    EXPECT_TRUE(server.waitForDisconnect(2s));
  }
}

// Each failure but the silent server's is reported as soon as it happens:
// those cases get a bound they could never reach on a loaded machine, and
// must still end well before it.
TEST(WsClient, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(WsServer&)> setUp;
    std::string wantInError;
    std::chrono::milliseconds bound = 30s;
  } cases[] = {
      {"refused upgrade",
       [](WsServer& s) {
         s.answerUpgradesWith("HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\nno!");
       },
       "401"},
      {"wrong accept key",
       [](WsServer& s) {
         s.answerUpgradesWith(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
             "Upgrade\r\nSec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n");
       },
       "Sec-WebSocket-Accept"},
      {"no upgrade", [](WsServer& s) { s.answerUpgradesWith("HTTP/1.1 101 OK\r\n\r\n"); },
       "upgrade"},
      {"closed without answer", [](WsServer& s) { s.answerUpgradesWith(""); }, "websocket"},
      {"silent server", [](WsServer& s) { s.stallUpgrades(); }, "timed out after 200ms", 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsServer server;
    c.setUp(server);
    WsOptions o;
    o.handshakeTimeout = c.bound;
    const auto start = std::chrono::steady_clock::now();
    auto client = WsClient::connect(server.url(), o);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().message.find(c.wantInError), std::string::npos)
        << client.error().message;
    EXPECT_LT(took, std::min<std::chrono::milliseconds>(c.bound * 10, 10s));
  }
}

TEST(WsClient, DialFailuresAndBadUrls) {
  WsOptions o;
  o.handshakeTimeout = 2s;
  const testkit::RefusingPort dead;
  const std::string urls[] = {"ws://127.0.0.1:" + std::to_string(dead.port()) + "/",
                              "http://127.0.0.1/",
                              "ws://",
                              "ws://:80/",
                              "ws://host:99999/",
                              "ws://[::1/",
                              "no scheme at all",
                              "ws://name.invalid/"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    auto client = WsClient::connect(url, o);
    EXPECT_FALSE(client.ok());
  }
}

TEST(WsClient, UrlParts) {
  struct Case {
    std::string url;
    bool tls;
    std::string host, port, hostField, target;
  } cases[] = {
      {"ws://h:81/rmm/ws/u", false, "h", "81", "h:81", "/rmm/ws/u"},
      {"wss://api.example.test//rmm/ws/u", true, "api.example.test", "443", "api.example.test",
       "//rmm/ws/u"},
      {"ws://h", false, "h", "80", "h", "/"},
      {"ws://h?q=1#frag", false, "h", "80", "h", "/?q=1"},
      {"WSS://user:pw@[::1]:8443/p", true, "::1", "8443", "[::1]:8443", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = platform::parseWsUrl(c.url);
    ASSERT_TRUE(u.ok()) << u.error().message;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->hostField, c.hostField);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(WsClient, TlsIsVerifiedAgainstTheTrustStore) {
  WsServer server(/*withTls=*/true);
  testkit::TempDir dir;
  WsOptions trusting = quick();
  trusting.caFile = dir.write("ca.pem", server.identity().certificatePem).string();
  {
    auto client = WsClient::connect(server.url("/secure"), trusting);
    ASSERT_TRUE(client.ok()) << client.error().message;
    ASSERT_TRUE(server.sendText("over tls"));
    auto got = client.value()->read();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->data, "over tls");
    ASSERT_TRUE(client.value()->write("back", true).ok());
    auto frame = server.nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "back");
  }
  // The system's store does not know the throw-away certificate.
  auto untrusted = WsClient::connect(server.url("/secure"), quick());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().message.find("TLS"), std::string::npos) << untrusted.error().message;
}

// A certificate the client trusts, but for another name than the one dialed:
// the host-name check alone has to refuse it. 127.0.0.1 is dialed, which
// needs no resolver, so nothing but that check can end the connection. The
// server only does the TLS handshake, and reports how it ended.
TEST(WsClient, ATrustedCertificateMustNameTheHost) {
  namespace asio = boost::asio;
  const auto identity = testkit::makeSelfSignedIdentity("DNS:api.tarvelo.invalid");
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const uint16_t port = testkit::listenOnLoopback(acceptor);
  auto tlsContext = testkit::serverTlsContext(identity);
  std::promise<boost::system::error_code> serverHandshake;
  std::thread serverThread([&] {
    asio::ssl::stream<asio::ip::tcp::socket> tls(io, tlsContext);
    boost::system::error_code ec;
    acceptor.accept(tls.next_layer(), ec);
    if (!ec) tls.handshake(asio::ssl::stream_base::server, ec);
    serverHandshake.set_value(ec);
  });
  testkit::TempDir dir;
  WsOptions o = quick();
  o.caFile = dir.write("ca.pem", identity.certificatePem).string();
  auto client = WsClient::connect("wss://127.0.0.1:" + std::to_string(port) + "/", o);
  const auto serverSaw = serverHandshake.get_future().get();
  serverThread.join();
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().message.find("TLS handshake: certificate verify failed"),
            std::string::npos)
      << client.error().message;
  EXPECT_TRUE(serverSaw) << "the client finished the TLS handshake";
}

// A server built on the library's own WebSocket stream, as a second opinion
// on the framing: fragmented and large messages, its pings, its close.
TEST(WsClient, TalksToAnIndependentServerImplementation) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::promise<std::string> pongSeen;
  std::promise<std::string> clientSaid;
  std::promise<std::string> closeCode;
  std::thread serverThread([&] {
    tcp::socket socket(io);
    acceptor.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    ws.auto_fragment(true);
    ws.write_buffer_bytes(256);  // forces fragments for the long message
    ws.text(true);
    ws.write(asio::buffer(std::string(1000, 'f')));
    ws.binary(true);
    ws.write(asio::buffer(std::string(100000, 'b')));
    bool pongDone = false;
    ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::pong && !pongDone) {
        pongDone = true;
        pongSeen.set_value(std::string(payload));
      }
    });
    ws.ping("are you there");
    boost::beast::flat_buffer buf;
    ws.read(buf);  // the pong arrives while reading the client's message
    clientSaid.set_value(boost::beast::buffers_to_string(buf.data()));
    // Returns once the client's answer to the close has arrived.
    boost::beast::error_code ec;
    ws.close(websocket::close_reason(websocket::close_code::going_away), ec);
    closeCode.set_value(ec ? "error " + ec.message() : std::to_string(ws.reason().code));
  });
  auto client = WsClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/", quick());
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto& c = *client.value();
  auto first = c.read();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->data, std::string(1000, 'f'));
  EXPECT_FALSE(first->binary);
  auto second = c.read();
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->data.size(), 100000u);
  EXPECT_TRUE(second->binary);
  auto pending = readAsync(c);  // answers the ping, then sees the close
  EXPECT_EQ(pongSeen.get_future().get(), "are you there");
  ASSERT_TRUE(c.write("from the client", false).ok());
  EXPECT_EQ(clientSaid.get_future().get(), "from the client");
  EXPECT_FALSE(pending.get().ok());
  c.close();  // the server's close returns once the TCP connection is gone
  EXPECT_EQ(closeCode.get_future().get(), "1001");
  serverThread.join();
}

}  // namespace
