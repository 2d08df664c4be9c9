// snmp.yml: what a valid file sets, how each kind of bad file is reported
// (the line, never a secret), and a collection run with and without it.

#include "metrics/snmp_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "metrics/modules.h"
#include "metrics/send.h"
#include "metrics/snmp_points.h"
#include "testkit/influx_server.h"
#include "testkit/snmpd.h"
#include "testkit/temp_dir.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

// Each value differs from the defaults (version 2, 25 repetitions, 3 retries, 5 s), so a setting
// the parser drops shows up in the comparison. The target is quoted because a leading "[" would
// start a YAML list. The two OID lists use both YAML list styles, one OID without a leading dot
// and one with.
const char* const kFull =
    "target: \"[::1]:1161\"\n"
    "version: 3\n"
    "community: c0mm\n"
    "security_level: authPriv\n"
    "username: monitor\n"
    "auth_protocol: SHA256\n"
    "password: s3cret-auth\n"
    "priv_protocol: AES256C\n"
    "priv_password: s3cret-priv\n"
    "context_name: ctx\n"
    "max_repetitions: 10\n"
    "retries: 1\n"
    "timeout: 250ms\n"
    "get: [1.3.6.1.2.1.1.3.0]\n"
    "walk:\n  - .1.3.6.1.2.1.2.2\n";

TEST(SnmpFile, AFullFileSetsEverySetting) {
  const SnmpFile f = parseSnmpFile(kFull);
  // A failed assertion is the only thing that evaluates the streamed message, so errors[0] is read
  // only when there is an error.
  ASSERT_TRUE(f.errors.empty()) << f.errors[0].message;
  ASSERT_EQ(f.targets.size(), 1u);
  const SnmpTarget* t = &f.targets[0];
  EXPECT_EQ(t->target, "[::1]:1161");
  Module want;
  // OIDs are expected exactly as written: the parser neither adds nor strips the leading dot.
  want.Get = {"1.3.6.1.2.1.1.3.0"};
  want.Walk = {".1.3.6.1.2.1.2.2"};
  // Filled by position: version, repetitions, retries, timeout, then the credentials. In Auth the
  // password comes before its protocol, the reverse of the file above, so reordering the struct's
  // fields means reordering these values.
  want.WalkParams = {3, 10, 1, 250ms,
                     Auth{{"c0mm"},
                          "authPriv",
                          "monitor",
                          {"s3cret-auth"},
                          "SHA256",
                          "AES256C",
                          {"s3cret-priv"},
                          "ctx"}};
  EXPECT_EQ(*t->mod, want);

  // The target needs no quotes here, since a colon not followed by a space stays part of the text.
  // One of the two OID lists is enough.
  const SnmpFile minimal = parseSnmpFile("target: 127.0.0.1:161\nwalk: [1.3.6.1.2.1.1]\n");
  ASSERT_EQ(minimal.targets.size(), 1u);
  EXPECT_EQ(minimal.targets[0].mod->WalkParams, WalkParams{});  // v2c, 25, 3 retries, 5s
}

TEST(SnmpFile, BadFilesNameTheLineAndNeverShowASecret) {
  struct Case {
    const char* name;
    std::string text;
    // Only the beginning of the message. The "broken yaml" case stops after the position, so the
    // rest of that text is left open.
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", "yaml: line 1: the file has no settings"},
      {"comment only", "# nothing\n", "yaml: line 1: the file has no settings"},
      {"a list", "- a\n- b\n", "yaml: line 1, column 1: snmp.yml must be a mapping of settings"},
      {"broken yaml", "target: [\n", "yaml: line 2, column 1: "},
      {"no target", "walk: [1.3]\n", "yaml: line 1, column 1: target: missing"},
      {"no oids", "target: h:1\n", "yaml: line 1, column 1: get, walk: at least one OID"},
      {"version text", "target: h:1\nversion: two\nget: [1.3]\n",
       "yaml: line 2, column 10: version: must be a whole number, not \"two\""},
      {"version 4", "target: h:1\nversion: 4\nget: [1.3]\n",
       "yaml: line 2, column 10: version: 4 is outside 1..3"},
      {"bad oid", "target: h:1\nget: [1.3, iso.3]\n",
       "yaml: line 2, column 12: get: not a dotted OID: \"iso.3\""},
      {"get not a list", "target: h:1\nget: 1.3.6\n",
       "yaml: line 2, column 6: get: must be a list"},
      {"lower-case level", "target: h:1\nget: [1.3]\nsecurity_level: authpriv\n",
       "yaml: line 3, column 17: security_level: \"authpriv\" is none of"},
      {"unknown key", "target: h:1\nget: [1.3]\ntimout: 5s\n",
       "yaml: line 3, column 1: timout: unknown setting"},
      {"timeout", "target: h:1\nget: [1.3]\ntimeout: 2h\n", "yaml: line 3, column 10: timeout:"},
      {"secret as a list", "target: h:1\nget: [1.3]\npassword: [hunter2-secret]\n",
       "yaml: line 3, column 11: password: must be text"},
      {"v3 without user", "target: h:1\nget: [1.3]\nversion: 3\n",
       "yaml: line 1, column 1: username: needed with version 3"},
      {"huge", "target: h:1\nget: [1.3]\n# " + std::string(kMaxSnmpFileSize, 'x') + "\n",
       "yaml: the file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SnmpFile f = parseSnmpFile(c.text);
    // One bad setting discards the whole file, even where the target line itself was good.
    EXPECT_TRUE(f.targets.empty());
    ASSERT_EQ(f.errors.size(), 1u);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(f.errors[0].message.rfind(c.want, 0), 0u) << f.errors[0].message;
    // Other bad values are quoted back, such as "two" for the version; the password's text must
    // not be.
    EXPECT_EQ(f.errors[0].message.find("hunter2"), std::string::npos);
  }
}

TEST(SnmpFile, LoadingSetsOrClearsTheTarget) {
  testkit::TempDir dir;
  // Starts with a target in place, otherwise the empty set expected below would prove nothing
  // about clearing.
  SnmpTargetSet set({{"stale:1", std::make_shared<Module>()}});
  EXPECT_TRUE(loadSnmpFile(dir.str(), set).empty());  // no file: nothing to scrape
  EXPECT_TRUE(set.targets()->empty());

  dir.write("snmp.yml", "target: 127.0.0.1:161\nget: [1.3.6.1.2.1.1.1.0]\n");
  ASSERT_TRUE(loadSnmpFile(dir.str(), set).empty());
  ASSERT_EQ(set.targets()->size(), 1u);
  EXPECT_EQ(set.targets()->front().target, "127.0.0.1:161");
  ASSERT_TRUE(set.targets()->front().mod);

  // Follows a good load on purpose: the target set by that load must not survive a file that no
  // longer parses.
  dir.write("snmp.yml", "target: 127.0.0.1:161\nget: [1.3.6.1.2.1.1.1.0]\nversion: x\n");
  const auto errors = loadSnmpFile(dir.str(), set);
  ASSERT_EQ(errors.size(), 1u);
  // The loader puts the file name in front of the parser's own "yaml: line ..." message.
  EXPECT_EQ(errors[0].message.rfind("snmp.yml: yaml: line 3, column 10: version:", 0), 0u)
      << errors[0].message;
  EXPECT_TRUE(set.targets()->empty());
}

TEST(SnmpFile, ARunAddsTheSnmpPointsAfterTheSixModules) {
  if (auto why = testkit::SnmpDaemon::unavailable()) GTEST_SKIP() << *why;
  testkit::SnmpDaemon daemon;
  ASSERT_TRUE(daemon.running());
  testkit::TempDir dir;
  dir.write("snmp.yml", "target: " + daemon.target() +
                            "\ncommunity: public\ntimeout: 1s\nwalk: [1.3.6.1.2.1.1]\n");
  SnmpTargetSet set;
  ASSERT_TRUE(loadSnmpFile(dir.str(), set).empty());
  const Time now = std::chrono::system_clock::now();
  const Collected run = Get(now, platform::HostStats::fromEnvironment(), {}, &set);
  ASSERT_TRUE(run.err.ok());
  // The size stands for "no snmp point seen yet", as no valid index equals it.
  size_t firstSnmp = run.points.size();
  for (size_t i = 0; i < run.points.size(); ++i) {
    if (run.points[i].measurement().starts_with("snmp")) {
      // Keeps the lowest index: with 50 points and the first snmp one at 42, the value falls from
      // 50 to 42 and stays there.
      firstSnmp = std::min(firstSnmp, i);
    } else {
      // Holds only while no snmp point has been met, so a host point that follows one fails here.
      EXPECT_EQ(firstSnmp, run.points.size()) << "a host point after the snmp ones";
    }
  }
  // Must stop the test when there is no snmp point, because the next lines index with firstSnmp.
  ASSERT_LT(firstSnmp, run.points.size());
  EXPECT_GE(run.points.size() - firstSnmp, 8u);
  EXPECT_EQ(run.points[firstSnmp].time(), now);
  EXPECT_EQ(run.points.back().measurement(), "snmp_scrape");

  // Without the file the same run has no "snmp" point.
  std::filesystem::remove(dir.path() / "snmp.yml");
  // The run is handed the target set and not the directory, so removing the file takes effect only
  // through this reload.
  ASSERT_TRUE(loadSnmpFile(dir.str(), set).empty());
  const Collected plain = Get(now, platform::HostStats::fromEnvironment(), {}, &set);
  for (const MetricPoint& p : plain.points) EXPECT_FALSE(p.measurement().starts_with("snmp"));
}

// The points of a scrape of system and ifTable, written by Send to a real
// InfluxDB 1.x server, read back whole.
TEST(SnmpFile, ARealInfluxDbTakesTheSnmpPoints) {
  if (auto why = testkit::SnmpDaemon::unavailable()) GTEST_SKIP() << *why;
  if (auto why = testkit::InfluxServer::unavailable()) GTEST_SKIP() << *why;
  testkit::SnmpDaemon daemon;
  testkit::InfluxServer influx;
  ASSERT_TRUE(daemon.running() && influx.running());
  // InfluxDB 1.x refuses writes to a database that does not exist, so it is created before Send.
  influx.query("CREATE DATABASE korvalinx");
  testkit::TempDir dir;
  dir.write("snmp.yml", "target: " + daemon.target() +
                            "\ncommunity: public\nget: [1.3.6.1.2.1.1.3.0]\n"
                            "walk: [1.3.6.1.2.1.1, 1.3.6.1.2.1.2.2]\n");
  SnmpTargetSet set;
  ASSERT_TRUE(loadSnmpFile(dir.str(), set).empty());
  const std::vector<MetricPoint> points =
      snmpPoints(*set.targets(), std::chrono::system_clock::now(), {{"host", "h"}});
  ASSERT_GE(points.size(), 20u);

  const SendOutcome out = Send(influx.url(), points);
  ASSERT_TRUE(out.err.ok()) << out.err.error().message;
  EXPECT_FALSE(out.dropped) << *out.dropped;
  const std::string descr = influx.query(
      "SELECT \"value_text\", \"type\" FROM snmp WHERE oid = '.1.3.6.1.2.1.1.1.0'", "korvalinx");
  // A row lists its columns in SELECT order, so the text and its type stand next to each other in
  // the JSON.
  EXPECT_NE(descr.find(std::string("\"") + testkit::SnmpDaemon::kSysDescr + "\",\"OctetString\""),
            std::string::npos)
      << descr;
  // ifInOctets of lo, a Counter32.
  const std::string inOctets = influx.query(
      "SELECT \"value\", \"type\" FROM snmp WHERE oid = '.1.3.6.1.2.1.2.2.1.10.1'", "korvalinx");
  // The octet count can't be predicted, so only the type that closes the row is matched.
  EXPECT_NE(inOctets.find(",\"Counter32\"]"), std::string::npos) << inOctets;
  // One row per OID: sysUpTime.0, fetched and walked, is one series and time.
  std::set<std::string> oids;
  // The scrape's own point has no "oid" tag and adds nothing to the set; the set also folds an OID
  // that was both fetched and walked into one.
  for (const MetricPoint& p : points) {
    for (const auto& [key, value] : p.tags())
      if (key == "oid") oids.insert(value);
  }
  const std::string count = influx.query("SELECT count(\"type\") FROM snmp", "korvalinx");
  // The comma and bracket pin the whole number: a count of 31 is sought as ",31]", which does not
  // match ",131]".
  EXPECT_NE(count.find("," + std::to_string(oids.size()) + "]"), std::string::npos) << count;
}

}  // namespace
}  // namespace metrics
