// Many targets in snmp.yml: the list form and its defaults, entries refused
// one by one, and a rack of ten targets (one snmpd on nine ports and a port
// nobody listens on) scraped side by side, run after run, with each target's
// health as data and as one log entry when it changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "metrics/line_protocol.h"
#include "metrics/modules.h"
#include "metrics/snmp_file.h"
#include "metrics/snmp_health.h"
#include "metrics/snmp_run.h"
#include "testkit/snmp_responder.h"
#include "testkit/snmpd.h"
#include "testkit/temp_dir.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

// An agent that never answers, and one that answers each GET with 1.
struct TwoAgents {
  testkit::SnmpResponder silent{
      [](const testkit::SnmpRequest&) { return std::vector<std::string>{}; }};
  testkit::SnmpResponder answering{[](const testkit::SnmpRequest& r) {
    return std::vector<std::string>{
        testkit::snmpResponse(r, 0, 0, {testkit::intBind(r.oids[0], 1)})};
  }};
};

TEST(SnmpTargets, TopLevelKeysAreEveryEntrysDefaults) {
  const SnmpFile f = parseSnmpFile(
      "community: shared-community\n"
      "timeout: 2s\n"
      "walk: [1.3.6.1.2.1.1]\n"
      "targets:\n"
      "  - target: switch-1:161\n"
      "  - target: ups-1:161\n"
      "    version: 1\n"
      "    community: ups-community\n"
      "  - target: \"[::1]:1161\"\n"
      "    version: 3\n"
      "    username: monitor\n"
      "    walk: [1.3.6.1.2.1.2.2]\n");
  ASSERT_TRUE(f.errors.empty()) << f.errors[0].message;
  ASSERT_EQ(f.targets.size(), 3u);
  EXPECT_EQ(f.targets[0].target, "switch-1:161");
  EXPECT_EQ(f.targets[1].target, "ups-1:161");
  EXPECT_EQ(f.targets[2].target, "[::1]:1161");
  const Module& a = *f.targets[0].mod;
  const Module& b = *f.targets[1].mod;
  const Module& c = *f.targets[2].mod;
  EXPECT_EQ(a.WalkParams.Auth.Community.value, "shared-community");
  EXPECT_EQ(a.WalkParams.Timeout, 2s);
  EXPECT_EQ(a.WalkParams.Version, 2);
  EXPECT_EQ(a.Walk, std::vector<std::string>{"1.3.6.1.2.1.1"});
  EXPECT_EQ(b.WalkParams.Version, 1);
  EXPECT_EQ(b.WalkParams.Auth.Community.value, "ups-community");
  EXPECT_EQ(b.WalkParams.Timeout, 2s);
  EXPECT_EQ(c.WalkParams.Version, 3);
  EXPECT_EQ(c.WalkParams.Auth.Username, "monitor");
  EXPECT_EQ(c.Walk, std::vector<std::string>{"1.3.6.1.2.1.2.2"});
}

TEST(SnmpTargets, ABadEntryIsRefusedWithItsLineAndTheOthersStay) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> targets;  // kept
    std::vector<std::string> errors;   // prefixes, in order
  };
  const Case cases[] = {
      {"entries refused one by one",
       "get: [1.3]\n"
       "targets:\n"
       "  - target: a:1\n"
       "  - target: b:1\n"
       "    version: 4\n"
       "  - target: c:1\n"
       "    password: [hunter2-secret]\n"
       "  - version: 2\n"
       "  - target: d:1\n"
       "    timout: 5s\n"
       "  - target: e:1\n"
       "    version: 3\n"
       "  - just-text\n"
       "  - target: a:1\n"
       "  - target: f:1\n",
       {"a:1", "f:1"},
       {"yaml: line 5, column 14: version: 4 is outside 1..3",
        "yaml: line 7, column 15: password: must be text",
        "yaml: line 8, column 5: target: missing",
        "yaml: line 10, column 5: timout: unknown setting",
        "yaml: line 11, column 5: username: needed with version 3",
        "yaml: line 13, column 5: targets: an entry must be a mapping",
        "yaml: line 14, column 13: target: \"a:1\" is listed already, at line 3"}},
      {"a bad default spoils every entry",
       "version: 9\ntargets:\n  - target: a:1\n    get: [1.3]\n",
       {},
       {"yaml: line 1, column 10: version: 9 is outside 1..3"}},
      {"a shared target",
       "target: a:1\ntargets:\n  - get: [1.3]\n",
       {},
       {"yaml: line 1, column 1: target: each entry of targets names its own"}},
      {"targets not a list",
       "get: [1.3]\ntargets: a:1\n",
       {},
       {"yaml: line 2, column 10: targets: must be a list"}},
      {"a list inside an entry",
       "get: [1.3]\ntargets:\n  - target: a:1\n    targets: []\n",
       {},
       {"yaml: line 4, column 5: targets: not inside an entry"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SnmpFile f = parseSnmpFile(c.text);
    std::vector<std::string> kept;
    for (const SnmpTarget& t : f.targets) kept.push_back(t.target);
    EXPECT_EQ(kept, c.targets);
    ASSERT_EQ(f.errors.size(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(f.errors[i].message.rfind(c.errors[i], 0), 0u) << f.errors[i].message;
      EXPECT_EQ(f.errors[i].message.find("hunter2"), std::string::npos);
    }
  }
}

TEST(SnmpTargets, AThousandTargetsAtMost) {
  std::string text = "get: [1.3]\ntargets:\n";
  for (int i = 0; i < 1002; ++i) text += "  - target: h" + std::to_string(i) + ":161\n";
  const SnmpFile f = parseSnmpFile(text);
  EXPECT_EQ(f.targets.size(), kMaxSnmpTargets);
  ASSERT_EQ(f.errors.size(), 1u);
  EXPECT_EQ(f.errors[0].message,
            "yaml: line 1003, column 5: targets: more than 1000 targets; this entry and those "
            "after it are left out");
}

// Silent targets run out their deadlines side by side, and the one that
// answers is not held up by them: the run ends with the deadline.
TEST(SnmpTargets, SilentTargetsDelayNoOtherAndTheRunEndsWithItsDeadline) {
  TwoAgents agents;
  const testkit::SnmpResponder& silent = agents.silent;
  const testkit::SnmpResponder& answering = agents.answering;
  auto slow = std::make_shared<Module>();
  slow->Get = {"1.3.6.1.2.1.1.1.0"};
  slow->WalkParams.Timeout = 5s;
  auto quick = std::make_shared<Module>(*slow);
  SnmpTargets targets;
  for (int i = 0; i < 15; ++i) targets.push_back({silent.target(), slow});
  targets.push_back({answering.target(), quick});
  // Each scrape is handed on as it ends, the answering one's long before
  // the silent ones' deadline. Shared: a scrape left behind may end late.
  struct Ended {
    std::mutex mutex;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> at;
  };
  auto ended = std::make_shared<Ended>();
  const auto start = std::chrono::steady_clock::now();
  // The interval caps every deadline; long enough for the answering one to
  // get its turn on a busy machine.
  const auto run = scrapeTargets(targets, 2s, kMaxScrapesAtOnce, {},
                                 [ended](const SnmpTarget& t, TargetScrape& s) {
                                   std::lock_guard lock(ended->mutex);
                                   ended->at[t.target].push_back(std::chrono::steady_clock::now());
                                   s.lines = t.target;
                                 });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(run.size(), targets.size());
  EXPECT_LT(took, 6s);  // 15 x 20 s of time-outs in a row otherwise
  {
    std::lock_guard lock(ended->mutex);
    EXPECT_EQ(ended->at[silent.target()].size(), 15u);
    ASSERT_EQ(ended->at[answering.target()].size(), 1u);
    EXPECT_LT(ended->at[answering.target()][0] - start, 1500ms);
  }
  for (size_t i = 0; i < run.size(); ++i) EXPECT_EQ(run[i].lines, targets[i].target);
  for (size_t i = 0; i < 15; ++i) {
    ASSERT_FALSE(run[i].scrape.err.ok());
    EXPECT_EQ(run[i].scrape.err.error().message.rfind("scrape deadline (2s) passed", 0), 0u)
        << run[i].scrape.err.error().message;
  }
  EXPECT_TRUE(run[15].scrape.err.ok()) << run[15].scrape.err.error().message;
}

// An SNMPv3 session learns its agent's engine at connect: a silent v3 agent
// must not hold the other scrapes for its time-out there either.
TEST(SnmpTargets, ASilentV3AgentHoldsUpNoOtherScrape) {
  TwoAgents agents;
  const testkit::SnmpResponder& silent = agents.silent;
  const testkit::SnmpResponder& answering = agents.answering;
  auto v3 = std::make_shared<Module>();
  v3->Get = {"1.3.6.1.2.1.1.1.0"};
  v3->WalkParams.Version = 3;
  v3->WalkParams.Auth = {{}, "authNoPriv", "monitor", {"monitor-pass"}, "SHA256", "", {}, ""};
  v3->WalkParams.Timeout = 1500ms;
  v3->WalkParams.Retries = 0;
  auto v2 = std::make_shared<Module>();
  v2->Get = {"1.3.6.1.2.1.1.1.0"};
  SnmpTargets targets{{silent.target(), v3}, {silent.target(), v3}, {answering.target(), v2}};
  const auto run = scrapeTargets(targets);
  ASSERT_EQ(run.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_FALSE(run[i].scrape.err.ok());
    EXPECT_EQ(run[i].scrape.err.error().message, "error connecting to target " + silent.target() +
                                                     ": request timeout (after 0 retries)");
    EXPECT_EQ(run[i].scrape.results.packets, 1u);  // the discovery request
  }
  ASSERT_TRUE(run[2].scrape.err.ok()) << run[2].scrape.err.error().message;
  EXPECT_LT(run[2].took, 1s);
}

// Ten targets on one snmpd: six v2c and one v3 (SHA-256/AES) that answer,
// one with a wrong community, one v3 with a wrong passphrase, and a port
// nobody listens on.
class SnmpRack : public ::testing::Test {
 protected:
  static constexpr size_t kPorts = 9;

  void SetUp() override {
    if (auto why = testkit::SnmpDaemon::unavailable()) GTEST_SKIP() << *why;
    daemon_ = std::make_unique<testkit::SnmpDaemon>(
        // One engine for all ports: the library keeps one key set per engine
        // and user name, so the wrong passphrase is another user's.
        "createUser rackuser SHA-256 rack-auth-pass AES rack-priv-pass\nrouser rackuser priv\n"
        "createUser otheruser SHA-256 other-auth-pass AES other-priv-pass\n"
        "rouser otheruser priv\n",
        kPorts);
    ASSERT_TRUE(daemon_->running());
    nobody_ = "127.0.0.1:" + std::to_string(testkit::freeUdpPort());
  }

  // The file, with the community of the seventh port as given.
  std::string file(const std::string& seventhCommunity) const {
    std::string text =
        "community: public\n"
        "timeout: 200ms\n"
        "retries: 1\n"
        "get: [1.3.6.1.2.1.1.3.0]\n"
        "walk: [1.3.6.1.2.1.1, 1.3.6.1.2.1.2.2]\n"
        "targets:\n";
    for (size_t i = 0; i < 6; ++i) text += "  - target: " + daemon_->target(i) + "\n";
    const std::string v3 =
        "    version: 3\n"
        "    security_level: authPriv\n"
        "    auth_protocol: SHA256\n"
        "    priv_protocol: AES\n";
    text += "  - target: " + daemon_->target(6) + "\n" + v3 +
            "    username: rackuser\n    password: rack-auth-pass\n"
            "    priv_password: rack-priv-pass\n";
    text += "  - target: " + daemon_->target(7) + "\n    community: " + seventhCommunity + "\n";
    text += "  - target: " + daemon_->target(8) + "\n" + v3 +
            "    username: otheruser\n    password: not-the-pass\n"
            "    priv_password: other-priv-pass\n";
    text += "  - target: " + nobody_ + "\n";
    return text;
  }

  std::unique_ptr<testkit::SnmpDaemon> daemon_;
  std::string nobody_;
  testkit::TempDir dir_;
};

const Field* fieldOf(const MetricPoint& p, const std::string& name) {
  for (const Field& f : p.fields())
    if (f.name == name) return &f;
  return nullptr;
}

// The text of the field "error", or "" without one.
std::string errorOf(const MetricPoint& p) {
  const Field* f = fieldOf(p, "error");
  return f != nullptr ? std::get<std::string>(f->value) : "";
}

std::string tagOf(const MetricPoint& p, const std::string& key) {
  for (const auto& [k, v] : p.tags())
    if (k == key) return v;
  return "";
}

TEST_F(SnmpRack, GoodTargetsAnswerEveryRunAndEachFailureIsLoggedOnceUntilMended) {
  dir_.write("snmp.yml", file("wrong-community"));
  SnmpTargetSet set;
  ASSERT_TRUE(loadSnmpFile(dir_.str(), set).empty());
  ASSERT_EQ(set.targets()->size(), 10u);
  const std::string wrongCommunity = daemon_->target(7);
  const std::string wrongPassphrase = daemon_->target(8);
  const std::map<std::string, std::string> causes{
      {wrongCommunity, "time-out: no answer in 2 tries"},
      {wrongPassphrase,
       "wrong digest: the authentication passphrase or protocol differs from the agent's"},
      {nobody_, "refused: nothing listens on the port"},
  };

  std::vector<LogNote> notes;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Time now = std::chrono::system_clock::now();
    const Collected run = Get(now, platform::HostStats::fromEnvironment(), 10s, &set);
    ASSERT_TRUE(run.err.ok()) << run.err.error().message;
    notes.insert(notes.end(), run.changes.begin(), run.changes.end());
    std::map<std::string, size_t> values;              // "snmp" points per target
    std::map<std::string, const MetricPoint*> scrape;  // its "snmp_scrape" point
    for (const MetricPoint& p : run.points) {
      if (p.measurement() == "snmp") ++values[tagOf(p, "target")];
      if (p.measurement() == "snmp_scrape") scrape[tagOf(p, "target")] = &p;
    }
    ASSERT_EQ(scrape.size(), 10u);
    for (size_t i = 0; i < 7; ++i) {
      const std::string t = daemon_->target(i);
      SCOPED_TRACE(t);
      EXPECT_GE(values[t], 30u);  // system group, lo's row of ifTable, sysUpTime
      EXPECT_EQ(*fieldOf(*scrape[t], "ok"), field("ok", true));
      EXPECT_EQ(*fieldOf(*scrape[t], "values"),
                field("values", static_cast<std::int64_t>(values[t])));
      EXPECT_EQ(errorOf(*scrape[t]), "") << t;
    }
    for (const auto& [t, cause] : causes) {
      SCOPED_TRACE(t);
      EXPECT_EQ(values.count(t), 0u);
      EXPECT_EQ(*fieldOf(*scrape[t], "ok"), field("ok", false));
      EXPECT_EQ(errorOf(*scrape[t]), cause);
      // The nine ports are one daemon: the run costs no more than one deadline.
      EXPECT_LT(std::get<double>(fieldOf(*scrape[t], "duration_ms")->value), 2000.0);
    }
    EXPECT_EQ(*fieldOf(*scrape[wrongCommunity], "packets"), field("packets", std::int64_t{2}));
    EXPECT_EQ(*fieldOf(*scrape[wrongCommunity], "retries"), field("retries", std::int64_t{1}));
  }
  // One warning per failing target over the three runs, naming its cause.
  std::vector<LogNote> want;
  for (const std::string& t : {wrongCommunity, wrongPassphrase, nobody_})
    want.push_back({LogNote::Level::Warning, "snmp " + t + ": " + causes.at(t)});
  std::sort(notes.begin(), notes.end(),
            [](const LogNote& a, const LogNote& b) { return a.text < b.text; });
  std::sort(want.begin(), want.end(),
            [](const LogNote& a, const LogNote& b) { return a.text < b.text; });
  EXPECT_EQ(notes, want);
  for (const LogNote& n : notes) {
    EXPECT_EQ(n.text.find("wrong-community"), std::string::npos);
    EXPECT_EQ(n.text.find("not-the-pass"), std::string::npos);
  }

  // Mended: the file changed and read again, as at a restart of the work.
  dir_.write("snmp.yml", file("public"));
  ASSERT_TRUE(loadSnmpFile(dir_.str(), set).empty());
  const Collected mended =
      Get(std::chrono::system_clock::now(), platform::HostStats::fromEnvironment(), 10s, &set);
  EXPECT_EQ(mended.changes,
            (std::vector<LogNote>{
                {LogNote::Level::Info, "snmp " + wrongCommunity + ": answering again"}}));
}

// A line's measurement and tags: what names its series, whatever the values.
std::string seriesOf(const std::string& line) { return line.substr(0, line.find(' ')); }

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The metrics routine takes a rack's points as line text made on the
// scraping threads, each target's as its scrape ends: the same series as
// the points, one piece per target in the file's order, its bindings first
// and its snmp_scrape point last, the failing ones' with that point alone.
TEST_F(SnmpRack, LinesMadeAsEachScrapeEndsHoldTheSamePointsInTargetOrder) {
  dir_.write("snmp.yml", file("wrong-community"));
  SnmpTargetSet set;
  ASSERT_TRUE(loadSnmpFile(dir_.str(), set).empty());
  const Time now = std::chrono::system_clock::now();
  const Collected points = Get(now, platform::HostStats::fromEnvironment(), 10s, &set);
  const Collected lines =
      Get(now, platform::HostStats::fromEnvironment(), 10s, &set, SnmpForm::Lines);
  ASSERT_TRUE(lines.err.ok()) << lines.err.error().message;

  std::multiset<std::string> fromPoints, fromLines;
  for (const MetricPoint& p : points.points)
    if (p.measurement() == "snmp" || p.measurement() == "snmp_scrape")
      fromPoints.insert(seriesOf(lineProtocol({p})));
  for (const MetricPoint& p : lines.points) EXPECT_NE(p.measurement().rfind("snmp", 0), 0u);

  ASSERT_EQ(lines.lines.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    const std::string target = i < kPorts ? daemon_->target(i) : nobody_;
    SCOPED_TRACE(target);
    const std::vector<std::string> piece = linesOf(lines.lines[i]);
    ASSERT_FALSE(piece.empty());
    EXPECT_EQ(lines.lines[i].back(), '\n');
    for (const std::string& line : piece) {
      const size_t at = line.find(",target=" + target);
      ASSERT_NE(at, std::string::npos) << line;
      const char after = line[at + 8 + target.size()];
      EXPECT_TRUE(after == ',' || after == ' ') << line;
      fromLines.insert(seriesOf(line));
    }
    EXPECT_TRUE(piece.back().starts_with("snmp_scrape,")) << piece.back();
    const bool answers = i < 7;
    EXPECT_NE(piece.back().find(answers ? " ok=true" : " ok=false"), std::string::npos)
        << piece.back();
    EXPECT_EQ(piece.size() > 1, answers);
  }
  EXPECT_EQ(fromLines, fromPoints);
}

}  // namespace
}  // namespace metrics
