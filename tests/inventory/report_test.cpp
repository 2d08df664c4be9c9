// The report's JSON form, its delivery to the API and the debug dump; the
// public address from loopback echo services.

#include "inventory/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "inventory/public_ip.h"
#include "platform/net/gzip.h"
#include "testkit/agent_ids.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;

using testkit::kUuid;

// The seconds are the UTC instant; the offset only changes how it is printed. 08:11:12 with an
// offset of 7200 comes out as 10:11:12+02:00, and the default offset of 0 prints as "Z".
inventory::ReportTime at(std::chrono::sys_seconds s, int32_t ns = 0, int32_t offset = 0) {
  inventory::ReportTime t;
  t.seconds = s;
  t.nanoseconds = ns;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace

// The whole string is compared, so key order is pinned along with names and defaults: a field
// added to the report's JSON must be added here too. A list that was never set is null, not [],
// and an unset time is year 1, not 1970.
TEST(ReportJson, AnEmptyReportHasEveryKeyWithNullListsAndZeroTimes) {
  EXPECT_EQ(inventory::toJson({}),
            R"({"hostname":"","domain":"","cpu":null,"ram":null,"video_controller":null,)"
            R"("disk":null,"vendor":"","model":"","serial":"","networks":null,"os_name":"",)"
            R"("os_version":"","os_category":"","is_server":false,"antivirus":null,"anydesk":0,)"
            R"("usernames":null,"updates":null,"reboot_needed":false,)"
            R"("installed_date":"0001-01-01T00:00:00Z","last_boot_time":"0001-01-01T00:00:00Z",)"
            R"("last_report":"0001-01-01T00:00:00Z","timezone":"","public_ip":"",)"
            R"("version_agent":""})");
}

TEST(ReportJson, FilledListsEmptyListsTimesAndBytesThatAreNotUtf8) {
  using namespace std::chrono;
  inventory::Report r;
  r.Hostname = "box";
  r.CPUs = std::vector<inventory::CPU>{{"Xeon", 2400, 8, 16}};
  // The capacity is 2^34, which does not fit in 32 bits, so a narrowed integer on the way to the
  // JSON would show up here.
  r.RAMs = std::vector<inventory::RAM>{{"Maker", "M1", "S1", 3200, 17179869184}};
  // An empty list that was set must print as [], unlike the null of a list nobody filled.
  r.Disks = std::vector<inventory::Disk>{};  // set, and empty
  r.Usernames = std::vector<std::string>{"ann", "bob"};
  r.Model = "bad\xff byte";
  r.IsServer = true;
  // 345600000 ns is .345600000 s; trailing zeros are dropped, which leaves .3456. With no
  // nanoseconds, as in the next time, the fraction and its point go too.
  r.InstalledDate = at(sys_days(2023y / 6 / 1) + 8h + 11min + 12s, 345600000, 7200);
  r.LastReport = at(sys_days(2024y / 1 / 2) + 3h, 0, 0);
  const std::string j = inventory::toJson(r);
  EXPECT_NE(
      j.find(R"("cpu":[{"model":"Xeon","frequency":2400,"physical_cores":8,"logical_cores":16}])"),
      std::string::npos)
      << j;
  EXPECT_NE(
      j.find(
          R"("ram":[{"vendor":"Maker","model":"M1","serial":"S1","frequency":3200,"capacity":17179869184}])"),
      std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("disk":[],)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("usernames":["ann","bob"])"), std::string::npos) << j;
  // The lone 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD (EF BF BD) and the text
  // around it survives. This is an ordinary literal because a raw one would not turn the escapes
  // into bytes.
  EXPECT_NE(j.find("\"model\":\"bad\xEF\xBF\xBD byte\""), std::string::npos) << j;
  EXPECT_NE(j.find(R"("is_server":true)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("installed_date":"2023-06-01T10:11:12.3456+02:00")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("last_report":"2024-01-02T03:00:00Z")"), std::string::npos) << j;
}

TEST(ReportPost, PostsGzipJsonWithTheTokenAndJudgesTheAnswer) {
  testkit::HttpServer server;
  inventory::Report r;
  r.Hostname = "box";
  const auto id = *platform::Uuid::parse(kUuid);

  server.setHandler([](const testkit::RecordedRequest&) { return testkit::Reply::json("{}"); });
  auto ok = inventory::Post(r, server.url(), "tok", id);
  EXPECT_TRUE(ok.ok()) << ok.error().message;
  // Copied before the later posts, which go to this same server and would become its last request.
  const auto req = server.lastRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, std::string("/rmm/report/") + kUuid);
  EXPECT_EQ(req.header("X-Tarvelo-Token"), "tok");
  EXPECT_EQ(req.header("Content-Encoding"), "gzip");
  // The second argument caps the unpacked size at 1 MiB, far above what this small report needs.
  auto plain = platform::gzipDecompress(req.body, 1 << 20);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, inventory::toJson(r));

  // A 401 must be told apart from other failures: it sets the unauthorized flag, while the 500
  // below leaves it clear.
  server.setHandler([](const testkit::RecordedRequest&) { return testkit::Reply{401, {}, ""}; });
  auto refused = inventory::Post(r, server.url(), "tok", id);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().unauthorized);

  server.setHandler([](const testkit::RecordedRequest&) { return testkit::Reply{500, {}, ""}; });
  auto failed = inventory::Post(r, server.url(), "tok", id);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().unauthorized);
  EXPECT_EQ(failed->message, "error bad status code '500' returned by '" + server.url() +
                                 "/rmm/report/" + kUuid + "'");
}

TEST(ReportDebugFile, WritesAndReplacesTheJsonWithTheUmasksMode) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "inventory.json").string();
  inventory::Report r;
  // The longer name goes first so that the second write is shorter. If the old content were not
  // cut off, its tail would remain and the comparison would fail.
  r.Hostname = "a-much-longer-host-name";
  ASSERT_TRUE(inventory::WriteDebugJSON(r, path).ok());
  r.Hostname = "b";
  ASSERT_TRUE(inventory::WriteDebugJSON(r, path).ok());
  EXPECT_EQ(testkit::readFile(path), inventory::toJson(r));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is put back at once. With a mask of 022 the
  // expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_FALSE(inventory::WriteDebugJSON(r, dir.path().string()).ok()) << "a directory";
}

TEST(PublicIP, TakesATrimmedAddressAndNothingElse) {
  // Keeps a proxy configured in the environment from taking the loopback requests.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {"IPv4 with a newline", 200, "203.0.113.7\n", "203.0.113.7"},
      {"IPv6", 200, " 2001:db8::1 ", "2001:db8::1"},
      {"an HTML error page", 200, "<html>rate limited</html>", ""},
      {"empty", 200, "", ""},
      {"a failing service", 503, "203.0.113.7", ""},
      {"a huge body", 200, std::string(100000, '1'), ""},
  };
  for (const auto& c : cases) {
    // A new server for each case starts the request count at zero.
    testkit::HttpServer server([&](const testkit::RecordedRequest&) {
      return testkit::Reply::withType(c.status, "text/plain", c.body);
    });
    inventory::PublicIPOptions o;
    o.urls = {server.url() + "/ip"};
    o.tries = 3;
    o.pause = 1ms;
    EXPECT_EQ(inventory::GetPublicIP(o), c.want) << c.name;
    // A rejected answer is tried again until the three tries are used up, while a good one ends
    // the look-up after a single request. The 503 case carries a valid address in its body, so the
    // status alone must reject it.
    EXPECT_EQ(server.requests().size(), c.want.empty() ? 3u : 1u) << c.name;
  }
}

TEST(PublicIP, ASilentServiceCostsOneTryLimit) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  testkit::HttpServer silent([](const testkit::RecordedRequest&) {
    testkit::Reply r = testkit::Reply::withType(200, "text/plain", "1");
    // The reply starts but its body never ends, so a try against this service can finish only
    // through the 100ms limit set below.
    r.neverFinishBody = true;
    return r;
  });
  testkit::HttpServer good([](const testkit::RecordedRequest&) {
    return testkit::Reply::withType(200, "text/plain", "198.51.100.1");
  });
  inventory::PublicIPOptions o;
  o.urls = {silent.url(), good.url()};
  o.tries = 20;
  o.pause = 1ms;
  o.tryLimit = 100ms;
  EXPECT_EQ(inventory::GetPublicIP(o), "198.51.100.1");
}
