// The public-address cache over a run of inventory look-ups, against a
// loopback echo service that counts what it is asked, on a clock the test
// moves.

#include "inventory/public_ip_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "testkit/http_server.h"

namespace {

using namespace std::chrono_literals;

TEST(PublicIPCache, ReusesForAnHourAndRestsAfterAFailedRound) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  std::mutex mutex;
  std::string answer;  // empty: the service fails (503)
  testkit::HttpServer echo([&](const testkit::RecordedRequest&) {
    std::lock_guard lock(mutex);
    if (answer.empty()) return testkit::Reply::withType(503, "text/plain", "busy");
    return testkit::Reply::withType(200, "text/plain", answer + "\n");
  });
  platform::ManualClock clock;
  std::chrono::nanoseconds now{};  // since the first run
  inventory::PublicIPCache cache(1h, 10min, clock);
  inventory::PublicIPOptions o;
  o.urls = {echo.url() + "/ip"};
  o.tries = 3;
  o.pause = 1ms;

  struct Run {
    const char* name;
    std::chrono::seconds at;  // since the first run
    std::string service;      // what the service answers, "" for failing
    std::string want;
    size_t asked;  // requests the service has had in all, after the run
  } runs[] = {
      {"nothing found yet: empty", 0s, "", "", 3},
      {"failed round rests 10 minutes", 9min + 59s, "203.0.113.1", "", 3},
      {"found after the rest", 10min, "203.0.113.1", "203.0.113.1", 4},
      {"reused within the hour", 1h + 9min + 59s, "203.0.113.2", "203.0.113.1", 4},
      {"refreshed after the hour", 1h + 10min, "203.0.113.2", "203.0.113.2", 5},
      {"reused again", 1h + 40min, "", "203.0.113.2", 5},
      {"a failed round keeps the last found", 2h + 10min, "", "203.0.113.2", 8},
      {"no look-up for 10 minutes", 2h + 19min + 59s, "203.0.113.3", "203.0.113.2", 8},
      {"after a failed round, a single try", 2h + 20min, "", "203.0.113.2", 9},
      {"and the same rest after it", 2h + 29min + 59s, "203.0.113.3", "203.0.113.2", 9},
      {"a new look-up after them", 2h + 30min, "203.0.113.3", "203.0.113.3", 10},
      {"and that one is kept an hour", 3h + 29min, "", "203.0.113.3", 10},
  };
  for (const auto& r : runs) {
    {
      std::lock_guard lock(mutex);
      answer = r.service;
    }
    clock.advance(r.at - now);
    now = r.at;
    EXPECT_EQ(cache.address(o), r.want) << r.name;
    EXPECT_EQ(echo.requests().size(), r.asked) << r.name;
  }
}

// Runs that meet while a look-up is under way make one look-up between them.
TEST(PublicIPCache, RunsThatMeetShareOneLookUp) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  testkit::HttpServer echo([](const testkit::RecordedRequest&) {
    // Slow enough that the second run arrives during the first's look-up.
    std::this_thread::sleep_for(100ms);
    return testkit::Reply::withType(200, "text/plain", "198.51.100.4");
  });
  inventory::PublicIPCache cache;
  inventory::PublicIPOptions o;
  o.urls = {echo.url()};
  std::string a, b;
  std::thread first([&] { a = cache.address(o); });
  std::thread second([&] { b = cache.address(o); });
  first.join();
  second.join();
  EXPECT_EQ(a, "198.51.100.4");
  EXPECT_EQ(b, "198.51.100.4");
  EXPECT_EQ(echo.requests().size(), 1u);
}

}  // namespace
