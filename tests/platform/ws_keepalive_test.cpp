// TCP keepalive of the WebSocket client where packets can really be lost: in
// a network namespace of the test's own, a firewall rule drops a working
// channel's packets, and the channel must fail by itself, then come back
// once the rule is gone.
//
// Starts threads (the server's, the client's, the namespace's own).

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/host/process.h"
#include "platform/net/ws_client.h"
#include "testkit/ws_server.h"

namespace {

using namespace std::chrono_literals;
using platform::WsClient;
using platform::WsOptions;

// A new namespace has its loopback down.
std::string bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    failure = std::string("reading the flags of lo: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
      failure = std::string("bringing lo up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

// Runs `body` on a thread moved into a network namespace of its own, with
// its loopback up. The threads it starts and the programs it runs are in the
// namespace too; the test's thread and the rest of the host keep theirs.
// Returns why no namespace could be made, or nothing once `body` has run.
std::optional<std::string> inPrivateNetwork(const std::function<void()>& body) {
  std::optional<std::string> cannot;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      cannot =
          std::string("cannot make a network namespace (root needed): ") + std::strerror(errno);
      return;
    }
    if (const std::string failure = bringLoopbackUp(); !failure.empty()) {
      ADD_FAILURE() << failure;
      return;
    }
    body();
  }).join();
  return cannot;
}

// Runs nft with one command line; fails the test when nft does.
bool nft(const std::string& commands) {
  const platform::ProcessOutcome out =
      platform::runCombined("nft", {commands}, platform::RunLimits{.timeout = 20s});
  EXPECT_TRUE(out.success()) << "nft " << commands << ": " << out.failureText() << "\n"
                             << out.output;
  return out.success();
}

// Both directions: loopback packets pass the output hook once each way.
std::string dropEveryPacketOf(std::uint16_t port) {
  const std::string p = std::to_string(port);
  std::string commands = "add table inet ws_keepalive_test; ";
  commands += "add chain inet ws_keepalive_test out { type filter hook output priority 0; }; ";
  commands += "add rule inet ws_keepalive_test out tcp dport " + p + " drop; ";
  commands += "add rule inet ws_keepalive_test out tcp sport " + p + " drop";
  return commands;
}

// read() that gives up after `timeout` by closing the client, so a read that
// would wait for ever fails the test instead of hanging it.
platform::Result<platform::WsMessage> readOrGiveUp(WsClient& c, std::chrono::seconds timeout) {
  auto pending = std::async(std::launch::async, [&c] { return c.read(); });
  if (pending.wait_for(timeout) == std::future_status::ready) return pending.get();
  c.close();
  pending.wait();
  return platform::Error("still waiting after " + std::to_string(timeout.count()) + " s");
}

TEST(WsKeepalive, ADroppedPathFailsTheReadAndTheChannelComesBackWithThePath) {
  const auto cannot = inPrivateNetwork([] {
    testkit::WsServer server;
    WsOptions options;
    options.handshakeTimeout = 10s;
    options.keepalive = {.idle = 1s, .interval = 1s, .count = 2};
    // The kernel gives up idle + interval x count = 3 s after the last
    // packet; the bound leaves room for a loaded machine, and without
    // keepalive the read would wait for ever.
    const auto bound = 30s;

    auto first = WsClient::connect(server.url(), options);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(server.waitForClient());
    // A channel known to work before the path goes.
    ASSERT_TRUE(server.sendText("before"));
    const auto before = readOrGiveUp(**first, bound);
    ASSERT_TRUE(before.ok()) << before.error().message;
    EXPECT_EQ(before->data, "before");

    ASSERT_TRUE(nft(dropEveryPacketOf(server.port())));
    const auto lost = readOrGiveUp(**first, bound);
    ASSERT_FALSE(lost.ok());
    EXPECT_THAT(lost.error().message, testing::HasSubstr("timed out"));

    ASSERT_TRUE(nft("delete table inet ws_keepalive_test"));
    auto second = WsClient::connect(server.url(), options);
    ASSERT_TRUE(second.ok()) << second.error().message;
    ASSERT_TRUE((*second)->write("after", false).ok());
    const auto frame = server.nextFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "after");
    EXPECT_EQ(server.upgradeRequests().size(), 2u);
  });
  if (cannot) GTEST_SKIP() << *cannot;
}

}  // namespace
