// The resolver against real files and a real DNS server on loopback: what
// the hosts file gives, what the DNS gives (A and AAAA, through IPv4 and
// IPv6 servers, with the search list), and what a silent server costs: no
// more than the caller's deadline, and no thread left behind.

#include "platform/net/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/net/hosts_file.h"
#include "testkit/dns_server.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

std::set<std::string> texts(const std::vector<tcp::endpoint>& found) {
  std::set<std::string> out;
  for (const auto& e : found) out.insert(e.address().to_string() + " " + std::to_string(e.port()));
  return out;
}

std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

class ResolverTest : public ::testing::Test {
 protected:
  // resolv.conf naming the test's server (at `server`, on its port) with
  // `extra` lines; the hosts file as given.
  ResolverSetup setUp(const std::string& resolvConf, const std::string& hosts = "") {
    ResolverSetup s;
    s.hostsFile = dir_.write("hosts", hosts).string();
    s.resolvConf = dir_.write("resolv.conf", resolvConf).string();
    s.dnsPort = dns_.port();
    return s;
  }
  static SteadyTime soon() { return std::chrono::steady_clock::now() + 10s; }

  testkit::TempDir dir_;
  testkit::DnsServer dns_{{
      {"db.test", {{"127.0.0.7"}, {"::1"}}},
      {"v4only.test", {{"127.0.0.8", "127.0.0.9"}, {}}},
      {"api.corp.test", {{"127.0.0.10"}, {}}},
  }};
};

TEST_F(ResolverTest, ANameFromTheHostsFileNeedsNoDns) {
  const auto setup = setUp("nameserver 127.0.0.1\n",
                           "# comment 127.0.0.3 api.local\n"
                           "127.0.0.1\tlocalhost\n"
                           "127.0.0.5 box.local api.local  # the agent's API\n"
                           "::5 API.Local\n"
                           "not-an-address api.local\n"
                           "127.0.0.5 api.local\n");
  const auto found = resolveHost("api.local.", "8443", soon(), setup);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(texts(*found), (std::set<std::string>{"127.0.0.5 8443", "::5 8443"}));
  EXPECT_EQ(found->size(), 2u);
  EXPECT_TRUE(dns_.questions().empty());
}

TEST_F(ResolverTest, ANameFromTheDnsGetsItsAAndAaaaRecords) {
  struct Case {
    const char* server;
    const char* name;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"127.0.0.1", "db.test", {"127.0.0.7 80", "::1 80"}},
      {"::1", "db.test", {"127.0.0.7 80", "::1 80"}},
      {"127.0.0.1", "v4only.test", {"127.0.0.8 80", "127.0.0.9 80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.name);
    const auto found =
        resolveHost(c.name, "80", soon(), setUp(std::string("nameserver ") + c.server + "\n"));
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(texts(*found), c.want);
  }
  const auto asked = dns_.questions();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "db.test A"), asked.end());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "db.test AAAA"), asked.end());
}

TEST_F(ResolverTest, AShortNameIsTriedUnderTheSearchDomains) {
  const auto found =
      resolveHost("api", "443", soon(),
                  setUp("search other.test corp.test\noptions ndots:1\nnameserver 127.0.0.1\n"));
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(texts(*found), (std::set<std::string>{"127.0.0.10 443"}));
}

TEST_F(ResolverTest, AnUnknownNameFailsWithTheServersWord) {
  const auto found = resolveHost("nobody.test", "80", soon(), setUp("nameserver 127.0.0.1\n"));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "Domain name not found");
}

// Neither the DNS nor the hosts file is asked for an address literal or for
// a name under "invalid", and "localhost" is this host where the hosts file
// leaves it out.
TEST_F(ResolverTest, LiteralsAndReservedNamesAreAnsweredWithoutAsking) {
  const auto setup = setUp("nameserver 127.0.0.1\n", "::9 ::1 127.0.0.1 fe80::1\n");
  struct Case {
    const char* host;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"::1", {"::1 443"}},
      {"127.0.0.1", {"127.0.0.1 443"}},
      {"2001:db8::17", {"2001:db8::17 443"}},
      {"localhost", {"127.0.0.1 443", "::1 443"}},
      {"api.localhost", {"127.0.0.1 443", "::1 443"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto found = resolveHost(c.host, "443", soon(), setup);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(texts(*found), c.want);
  }
  EXPECT_FALSE(resolveHost("api.example.invalid", "443", soon(), setup).ok());
  EXPECT_TRUE(dns_.questions().empty());
}

// resolv.conf would have the look-up wait fifteen seconds; the caller's
// deadline ends it, and nothing of it keeps running.
TEST_F(ResolverTest, ASilentServerCostsNoMoreThanTheDeadlineAndLeavesNoThread) {
  dns_.setSilent(true);
  const auto setup = setUp("options timeout:5 attempts:3\nnameserver 127.0.0.1\n");
  const std::size_t before = threadCount();
  const auto start = std::chrono::steady_clock::now();
  const auto found = resolveHost("db.test", "80", start + 300ms, setup);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "timed out");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(dns_.questions().empty());
  EXPECT_EQ(threadCount(), before);
}

// The event loop's form: abandoned while the server stays silent, its
// thread ends at once and the callback never runs.
TEST_F(ResolverTest, AnAbandonedPendingLookUpEndsItsThread) {
  dns_.setSilent(true);
  const auto setup = setUp("options timeout:5 attempts:3\nnameserver 127.0.0.1\n");
  const std::size_t before = threadCount();
  std::atomic<bool> called{false};
  {
    PendingResolve pending(
        "db.test", "80", [&](auto, auto) { called = true; }, setup);
    ASSERT_TRUE(testkit::eventually([&] { return !dns_.questions().empty(); }));
    EXPECT_EQ(threadCount(), before + 1);
  }
  EXPECT_TRUE(testkit::eventually([&] { return threadCount() == before; }, 10s));
  EXPECT_FALSE(called);
}

TEST_F(ResolverTest, APendingLookUpHandsItsAnswerToTheCallback) {
  std::mutex mutex;
  std::set<std::string> got;
  std::string failure = "not called";
  PendingResolve pending(
      "db.test", "80",
      [&](std::vector<tcp::endpoint> found, std::string why) {
        std::lock_guard lock(mutex);
        got = texts(found);
        failure = why;
      },
      setUp("nameserver 127.0.0.1\n"));
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard lock(mutex);
    return failure != "not called";
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(got, (std::set<std::string>{"127.0.0.7 80", "::1 80"}));
}

}  // namespace
}  // namespace platform
