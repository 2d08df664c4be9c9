// ScrapeTarget against a real snmpd and against a crafted responder for what
// a real agent will not do; ConfigureSNMP's mappings; the instruments.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metrics/snmp.h"
#include "metrics/snmp_registry.h"
#include "testkit/snmp_responder.h"
#include "testkit/snmpd.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using platform::snmp::Asn1Type;
using platform::snmp::Binding;
using testkit::Arcs;
using testkit::SnmpRequest;
using testkit::SnmpVarBind;

// Writes the form that results use, with a leading dot: {1, 3, 6} becomes ".1.3.6".
std::string dottedOf(const Arcs& a) {
  std::string s;
  for (auto v : a) s += "." + std::to_string(v);
  return s;
}

// A small agent over a sorted table: GET, GETNEXT and GETBULK as RFC 3416
// (and RFC 1157 for version 1) describe them.
testkit::SnmpResponder::Handler miniAgent(std::map<Arcs, SnmpVarBind> mib) {
  // The handler owns its table, so the caller's map may go away while the agent is still
  // answering.
  return [mib = std::move(mib)](const SnmpRequest& r) -> std::vector<std::string> {
    std::vector<SnmpVarBind> out;
    // The wire carries the version as a number one lower for these two: 0 is version 1 and 1 is
    // v2c.
    const bool v1 = r.version == 0;
    if (r.pduType == 0xA0) {
      for (size_t i = 0; i < r.oids.size(); ++i) {
        auto it = mib.find(r.oids[i]);
        if (it != mib.end()) {
          out.push_back(it->second);
        } else if (v1) {
          // Version 1 has no per-binding exceptions. One missing name turns the whole answer into
          // noSuchName (2), with the 1-based index of the name at fault and no bindings.
          return {testkit::snmpResponse(r, 2, static_cast<long>(i + 1), {})};
        } else {
          // From v2c on, a missing name gets the noSuchObject marker in its own place and the
          // other names are still answered.
          out.push_back({r.oids[i], 0x80, ""});
        }
      }
    } else {
      // Only GETBULK (0xA5) asks for several rows; a GETNEXT is handled as one repetition.
      const long reps = r.pduType == 0xA5 ? r.maxRepetitions : 1;
      // Only the first name is followed, which is enough for walks that carry one OID per request.
      // A request without names throws here.
      Arcs at = r.oids.at(0);
      for (long k = 0; k < reps; ++k) {
        // Finds the first row strictly after the name, whether or not that name is in the table.
        // Arcs compare as numbers, so row 2 comes before row 10, which text order would reverse.
        auto it = mib.upper_bound(at);
        if (it == mib.end()) {
          if (v1) return {testkit::snmpResponse(r, 2, 1, {})};
          // The end marker repeats the last name reached. Further repetitions could only say the
          // same, so the loop stops.
          out.push_back({at, 0x82, ""});
          break;
        }
        out.push_back(it->second);
        // Moves on to the row just returned; without it every repetition would find the same row.
        at = it->first;
      }
    }
    return {testkit::snmpResponse(r, 0, 0, out)};
  };
}

// 1.3.6.1.4.1.99999.1.<i>.0 = i, for i = 1..n.
std::map<Arcs, SnmpVarBind> numbered(int n) {
  std::map<Arcs, SnmpVarBind> mib;
  for (int i = 1; i <= n; ++i) {
    Arcs oid{1, 3, 6, 1, 4, 1, 99999, 1, static_cast<std::uint32_t>(i), 0};
    // The value equals the row number, so a test can tell from a binding which row it got.
    mib[oid] = testkit::intBind(oid, i);
  }
  return mib;
}

std::vector<std::string> numberedOids(int n) {
  std::vector<std::string> oids;
  // Names the same rows as numbered() and must change along with it. There is no leading dot here,
  // though results have one, so expectations add it.
  for (int i = 1; i <= n; ++i) oids.push_back("1.3.6.1.4.1.99999.1." + std::to_string(i) + ".0");
  return oids;
}

Module moduleOf(int version, std::uint32_t maxRep, std::vector<std::string> get,
                std::vector<std::string> walk = {}) {
  Module m;
  m.Get = std::move(get);
  m.Walk = std::move(walk);
  m.WalkParams.Version = version;
  m.WalkParams.MaxRepetitions = maxRep;
  // No retries by default: a lost answer then fails the test instead of hiding behind a second
  // try. Tests about time-outs set their own values.
  m.WalkParams.Retries = 0;
  m.WalkParams.Timeout = 500ms;
  m.WalkParams.Auth.Community = {"public"};
  return m;
}

// Keeps the order in which the agent received the requests, so the result shows both the number of
// batches and their sizes.
std::vector<size_t> oidCounts(const std::vector<SnmpRequest>& reqs, std::uint8_t type) {
  std::vector<size_t> counts;
  for (const auto& r : reqs)
    if (r.pduType == type) counts.push_back(r.oids.size());
  return counts;
}

TEST(SnmpScrape, GetBatchesFollowMaxRepetitionsAndVersion) {
  struct Case {
    const char* name;
    int version;
    std::uint32_t maxRep;
    int oids;
    std::vector<size_t> batches;
  };
  // 60 OIDs at 25 a request give 25 + 25 + 10. A setting of 0 still sends one OID at a time,
  // version 1 ignores the setting, and 60 is the most that one request may carry.
  const Case cases[] = {
      {"v2c 25 x 60", 2, 25, 60, {25, 25, 10}},
      {"v2c 0 means one each", 2, 0, 3, {1, 1, 1}},
      {"v1 one each", 1, 25, 3, {1, 1, 1}},
      {"v3-free v2c exact 60", 2, 60, 60, {60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table has 80 rows, more than any case asks for, so no name is missing and each batch
    // costs exactly one packet.
    testkit::SnmpResponder agent(miniAgent(numbered(80)));
    const Scrape s =
        ScrapeTarget({}, agent.target(), moduleOf(c.version, c.maxRep, numberedOids(c.oids)));
    ASSERT_TRUE(s.err.ok()) << s.err.error().message;
    EXPECT_EQ(oidCounts(agent.requests(), 0xA0), c.batches);
    ASSERT_EQ(s.results.pdus.size(), static_cast<size_t>(c.oids));
    // The last binding carries the highest row number, which shows that batches are joined in the
    // order of the request.
    EXPECT_EQ(s.results.pdus.back(), (Binding{"." + numberedOids(c.oids).back(), Asn1Type::Integer,
                                              std::int64_t{c.oids}}));
    EXPECT_EQ(s.results.packets, c.batches.size());
  }
}

TEST(SnmpScrape, MoreThanSixtyOidsInOneGetFailsBeforeAnyPacket) {
  testkit::SnmpResponder agent(miniAgent(numbered(80)));
  // With 100 repetitions allowed, all 80 OIDs land in one request. It is refused, not split into
  // requests of 60.
  const Scrape s = ScrapeTarget({}, agent.target(), moduleOf(2, 100, numberedOids(80)));
  ASSERT_FALSE(s.err.ok());
  // Only the start is compared. The target is named by its host alone, without the port.
  EXPECT_EQ(s.err.error().message.rfind("error getting target 127.0.0.1: ", 0), 0u)
      << s.err.error().message;
  EXPECT_EQ(s.results.packets, 0u);
  EXPECT_TRUE(agent.requests().empty());
}

TEST(SnmpScrape, WalksUseGetNextForV1AndGetBulkWithMaxRepetitionsOtherwise) {
  struct Case {
    int version;
    std::uint32_t maxRep;
    std::uint8_t pdu;
    // GETNEXT has no such field and reads as 0. In a walk a setting of 0 becomes 50, whereas for
    // GETs it means one OID per request.
    long wantReps;
  };
  for (const Case& c : {Case{1, 25, 0xA1, 0}, Case{2, 25, 0xA5, 25}, Case{2, 0, 0xA5, 50}}) {
    SCOPED_TRACE(c.version * 100 + c.maxRep);
    auto mib = numbered(30);
    // This row follows the subtree directly, so the walk has to recognise a foreign name and drop
    // it. With 25 repetitions the first answer brings rows 1 to 25; the second brings 26 to 30,
    // then this row and the end marker, and 30 bindings must remain.
    Arcs after{1, 3, 6, 1, 4, 1, 99999, 2, 0};  // outside the walked subtree
    mib[after] = testkit::intBind(after, 0);
    testkit::SnmpResponder agent(miniAgent(mib));
    const Scrape s = ScrapeTarget({}, agent.target(),
                                  moduleOf(c.version, c.maxRep, {}, {"1.3.6.1.4.1.99999.1"}));
    ASSERT_TRUE(s.err.ok()) << s.err.error().message;
    ASSERT_EQ(s.results.pdus.size(), 30u);
    for (const auto& r : agent.requests()) {
      EXPECT_EQ(r.pduType, c.pdu);
      EXPECT_EQ(r.maxRepetitions, c.wantReps);
    }
  }
}

TEST(SnmpScrape, ErrorStatusEndsTheScrapeWithEarlierBindings) {
  testkit::SnmpResponder agent([](const SnmpRequest& r) -> std::vector<std::string> {
    // Arc 8, counted from 0, is the row number <i> in 1.3.6.1.4.1.99999.1.<i>.0.
    const bool second = r.oids.at(0).at(8) == 2;
    if (second) return {testkit::snmpResponse(r, 5, 1, {})};
    return {testkit::snmpResponse(r, 0, 0, {testkit::intBind(r.oids[0], 7)})};
  });
  // One repetition puts each OID in its own GET. The first is answered, the second gets status 5
  // and the third is never sent: 1 binding, 2 packets.
  const Scrape s = ScrapeTarget({}, agent.target(), moduleOf(2, 1, numberedOids(3)));
  ASSERT_FALSE(s.err.ok());
  EXPECT_EQ(s.err.error().message, "error reported by target 127.0.0.1: Error Status 5");
  ASSERT_EQ(s.results.pdus.size(), 1u);
  EXPECT_EQ(s.results.packets, 2u);
}

TEST(SnmpScrape, V1NoSuchNameSkipsTheOidAndGoesOn) {
  auto mib = numbered(3);
  // With row 2 gone the agent answers noSuchName for it. As version 1 asks for one OID at a time,
  // the error costs only that name and row 3 is still fetched.
  mib.erase(Arcs{1, 3, 6, 1, 4, 1, 99999, 1, 2, 0});
  testkit::SnmpResponder agent(miniAgent(mib));
  const Scrape s = ScrapeTarget({}, agent.target(), moduleOf(1, 25, numberedOids(3)));
  ASSERT_TRUE(s.err.ok()) << s.err.error().message;
  ASSERT_EQ(s.results.pdus.size(), 2u);
  EXPECT_EQ(s.results.pdus[1].name, ".1.3.6.1.4.1.99999.1.3.0");
}

TEST(SnmpScrape, WalkFailsWhenAnOidDoesNotIncrease) {
  testkit::SnmpResponder agent([](const SnmpRequest& r) -> std::vector<std::string> {
    // Always the same first row: a broken agent looping on one name.
    Arcs row{1, 3, 6, 1, 4, 1, 99999, 1, 1, 0};
    // The row comes twice in one answer, so the second copy already fails to increase, and a
    // repeat in the next answer would fail as well.
    return {testkit::snmpResponse(r, 0, 0, {testkit::intBind(row, 1), testkit::intBind(row, 1)})};
  });
  const Scrape s = ScrapeTarget({}, agent.target(), moduleOf(2, 10, {}, {"1.3.6.1.4.1.99999.1"}));
  ASSERT_FALSE(s.err.ok());
  EXPECT_EQ(s.err.error().message,
            "error walking target 127.0.0.1: OID not increasing: .1.3.6.1.4.1.99999.1.1.0");
  EXPECT_EQ(s.results.pdus.size(), 0u);  // the walk's own bindings go with its failure
}

TEST(SnmpScrape, WalkOfALeafFetchesTheLeafItself) {
  testkit::SnmpResponder agent(miniAgent(numbered(3)));
  // The agent answers a GETBULK on row 2 with row 3, which lies outside the "subtree". The walk
  // thus finds nothing, and a plain GET on the same name fetches the value.
  const Scrape s =
      ScrapeTarget({}, agent.target(), moduleOf(2, 10, {}, {"1.3.6.1.4.1.99999.1.2.0"}));
  ASSERT_TRUE(s.err.ok()) << s.err.error().message;
  ASSERT_EQ(s.results.pdus.size(), 1u);
  EXPECT_EQ(s.results.pdus[0].name, ".1.3.6.1.4.1.99999.1.2.0");
  // Exactly one GET with one name: the fallback is neither repeated nor sent as part of a larger
  // batch.
  EXPECT_EQ(oidCounts(agent.requests(), 0xA0), std::vector<size_t>{1});
}

// Answers a real agent never sends: each is ignored or read as a failure,
// never a crash, and the scrape ends within Timeout x (Retries + 1).
TEST(SnmpScrape, BadAnswersEndInATimeoutOrAnErrorNeverAHang) {
  using Make = std::function<std::vector<std::string>(const SnmpRequest&)>;
  // Declared before the cases because two of the handlers hold a reference to it.
  const Arcs oid{1, 3, 6, 1, 4, 1, 99999, 1, 1, 0};
  struct Case {
    const char* name;
    Make answer;
  };
  // Each peer fails in a different place: bytes that are no message, a message cut short, a
  // well-formed answer to some other request, and no datagram at all.
  const std::vector<Case> cases = {
      {"garbage", [](const SnmpRequest&) { return std::vector<std::string>{"\x30\x03junk"}; }},
      {"truncated",
       [&](const SnmpRequest& r) {
         // Cutting 3 bytes leaves length fields that announce more data than the datagram holds.
         std::string d = testkit::snmpResponse(r, 0, 0, {testkit::intBind(oid, 1)});
         return std::vector<std::string>{d.substr(0, d.size() - 3)};
       }},
      {"another request id",
       [&](const SnmpRequest& r) {
         // A copy of the request with only the id changed, so that nothing but the id can be the
         // reason for rejection.
         SnmpRequest other = r;
         other.requestId = r.requestId + 1;
         return std::vector<std::string>{
             testkit::snmpResponse(other, 0, 0, {testkit::intBind(oid, 1)})};
       }},
      {"silence", [](const SnmpRequest&) { return std::vector<std::string>{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SnmpResponder agent(c.answer);
    Module m = moduleOf(2, 10, {dottedOf(oid)});
    m.WalkParams.Timeout = 100ms;
    m.WalkParams.Retries = 1;
    const auto start = std::chrono::steady_clock::now();
    const Scrape s = ScrapeTarget({}, agent.target(), m);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.err.ok());
    EXPECT_EQ(s.err.error().message.rfind("error getting target 127.0.0.1: ", 0), 0u)
        << s.err.error().message;
    // The first try plus one retry. A bad datagram neither ends the request early nor earns an
    // extra try.
    EXPECT_EQ(s.results.packets, 2u);
    EXPECT_EQ(s.results.retries, 1u);
    EXPECT_TRUE(s.results.pdus.empty());
    // Generous: only a hang or a wait per bad datagram would come near.
    EXPECT_LT(took, 5s);
  }
}

TEST(SnmpScrape, AnAnswerFromAnotherPortIsNotTaken) {
  const Arcs oid{1, 3, 6, 1, 4, 1, 99999, 1, 1, 0};
  testkit::SnmpResponder agent(miniAgent(numbered(1)));
  // The content of the answer stays correct; only its source port is wrong, so the sender's
  // address alone must decide.
  agent.answerFromOtherPort(true);
  Module m = moduleOf(2, 10, {dottedOf(oid)});
  // Four tries of 50 ms keep the test near 200 ms while giving the wrong port several chances to
  // be accepted.
  m.WalkParams.Timeout = 50ms;
  m.WalkParams.Retries = 3;
  const Scrape s = ScrapeTarget({}, agent.target(), m);
  ASSERT_FALSE(s.err.ok()) << "an answer from another port was taken";
  EXPECT_EQ(s.err.error().message,
            "error getting target 127.0.0.1: request timeout (after 3 retries)");
}

TEST(SnmpScrape, AHugeAnswerIsReadWhole) {
  const Arcs oid{1, 3, 6, 1, 4, 1, 99999, 1, 1, 0};
  // Near the 65,507 bytes that a UDP datagram over IPv4 can carry. A receive buffer sized for
  // ordinary packets would cut it off.
  const std::string big(60000, 'x');
  testkit::SnmpResponder agent([&](const SnmpRequest& r) {
    return std::vector<std::string>{
        testkit::snmpResponse(r, 0, 0, {testkit::stringBind(oid, big)})};
  });
  const Scrape s = ScrapeTarget({}, agent.target(), moduleOf(2, 10, {dottedOf(oid)}));
  ASSERT_TRUE(s.err.ok()) << s.err.error().message;
  ASSERT_EQ(s.results.pdus.size(), 1u);
  EXPECT_EQ(std::get<std::string>(s.results.pdus[0].value), big);
}

// A table with no end: each GETNEXT or GETBULK is answered with the rows
// after the one asked for, 1.3.6.1.4.1.99999.1.<n>.0 for ever larger n, each
// holding `text` (an integer when empty). With `answerEvery` 2, only every
// second request is answered: each one then costs a time-out and a retry.
testkit::SnmpResponder::Handler endlessTable(std::string text = {}, int answerEvery = 1) {
  // The counter sits behind a shared pointer so that copies of the handler count together, and so
  // that the lambda can change it without being mutable.
  auto seen = std::make_shared<int>(0);
  return [text, answerEvery, seen](const SnmpRequest& r) -> std::vector<std::string> {
    // Counting starts at 1: with answerEvery 2 the first request is dropped and the second, its
    // retry, is answered.
    if (++*seen % answerEvery != 0) return {};
    const Arcs& at = r.oids.at(0);
    // The root of the walk has 8 arcs, so n starts at 0 and the first row is 1. When the client
    // goes on from row 5, arc 8 holds 5 and the next answer starts at 6.
    std::uint32_t n = at.size() > 8 ? at[8] : 0;
    // At least one row is sent even when zero repetitions are asked for; an empty answer would not
    // continue the table.
    const long reps = r.pduType == 0xA5 ? std::max(1L, r.maxRepetitions) : 1;
    std::vector<SnmpVarBind> rows;
    for (long k = 0; k < reps; ++k) {
      const Arcs oid{1, 3, 6, 1, 4, 1, 99999, 1, ++n, 0};
      rows.push_back(text.empty() ? testkit::intBind(oid, n) : testkit::stringBind(oid, text));
    }
    return {testkit::snmpResponse(r, 0, 0, rows)};
  };
}

TEST(SnmpScrape, AWalkOfAnEndlessTableStopsAtItsLimit) {
  struct Case {
    const char* name;
    int version;
    std::uint32_t maxRep;
    std::string text;
    ScrapeLimits limits;
    std::string want;
  };
  // The message names the walked OID with a leading dot although the module gives it without one.
  const std::string prefix =
      "error walking target 127.0.0.1: walk of .1.3.6.1.4.1.99999.1 passed its limit of ";
  // Lower than the defaults (100,000 bindings, 16 MiB), which take a
  // sanitized build half a minute to reach.
  const Case cases[] = {
      {"bindings, GETBULK", 2, 100, "", {.maxWalkBindings = 2000}, prefix + "2000 bindings"},
      {"bindings, GETNEXT", 1, 0, "", {.maxWalkBindings = 300}, prefix + "300 bindings"},
      {"bytes",
       2,
       40,
       std::string(1200, 'x'),
       {.maxWalkBytes = 256 << 10},
       prefix + "262144 bytes"},
  };
  // Pins the defaults, since the cases below run with lower limits and would not notice a change.
  EXPECT_EQ(ScrapeLimits{}.maxWalkBindings, 100'000u);
  EXPECT_EQ(ScrapeLimits{}.maxWalkBytes, 16u << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the limit under test can end these walks. For the byte limit, 40 rows of 1200 bytes
    // make 48,000 bytes of text an answer: five answers hold 240,000, and the sixth passes 262,144
    // with only 240 bindings.
    testkit::SnmpResponder agent(endlessTable(c.text));
    const Scrape s = ScrapeTarget(
        {}, agent.target(), moduleOf(c.version, c.maxRep, {}, {"1.3.6.1.4.1.99999.1"}), c.limits);
    ASSERT_FALSE(s.err.ok());
    EXPECT_EQ(s.err.error().message, c.want);
    EXPECT_TRUE(s.results.pdus.empty());  // the walk's own bindings go with its failure
  }
}

// The deadline ends the wait for an answer under way, and stops a walk whose
// every request is answered, however slowly.
TEST(SnmpScrape, AScrapeStopsAtItsDeadline) {
  struct Case {
    const char* name;
    testkit::SnmpResponder::Handler peer;
    Module module;
    std::chrono::nanoseconds within;
    const char* want;
  };
  const Arcs oid{1, 3, 6, 1, 4, 1, 99999, 1, 1, 0};
  Module silentGet = moduleOf(2, 10, {dottedOf(oid)});
  // Far longer than the 300 ms deadline, so the deadline has to interrupt a wait under way and not
  // merely be checked between tries.
  silentGet.WalkParams.Timeout = 5s;
  silentGet.WalkParams.Retries = 3;
  Module slowWalk = moduleOf(2, 10, {}, {"1.3.6.1.4.1.99999.1"});
  // Each step loses its first try, waits 100 ms and succeeds on the retry. No request ever fails,
  // so only a check across the whole walk can end it, after about five steps in 500 ms.
  slowWalk.WalkParams.Timeout = 100ms;
  slowWalk.WalkParams.Retries = 1;
  const Case cases[] = {
      {"a silent peer", [](const SnmpRequest&) { return std::vector<std::string>{}; }, silentGet,
       300ms, "scrape deadline (300ms) passed getting target 127.0.0.1"},
      {"an endless table answered on retries only", endlessTable("", 2), slowWalk, 500ms,
       "scrape deadline (500ms) passed walking target 127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::SnmpResponder agent(c.peer);
    const auto start = std::chrono::steady_clock::now();
    // Leaves the other limits at their defaults, so the deadline is the first to be reached.
    const Scrape s = ScrapeTarget({}, agent.target(), c.module, {.within = c.within});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.err.ok());
    // The message gives the deadline as it was set and tells whether the scrape was getting or
    // walking.
    EXPECT_EQ(s.err.error().message, c.want);
    // Generous: without the deadline the first would take 20 s, the second
    // hours.
    EXPECT_LT(took, 5s);
  }
}

TEST(SnmpScrape, TheDeadlineIsWhatTheRequestsMayTakeAndAtMostTheCap) {
  struct Case {
    const char* name;
    Module module;
    ScrapeLimits limits;
    std::chrono::nanoseconds want;
  };
  // Only the number of names matters here, so a walk may repeat the same OID.
  auto module = [](int version, std::uint32_t maxRep, int gets, int walks,
                   std::chrono::nanoseconds timeout, int retries) {
    Module m = moduleOf(version, maxRep, numberedOids(gets),
                        std::vector<std::string>(walks, "1.3.6.1.2.1.2.2"));
    m.WalkParams.Timeout = timeout;
    m.WalkParams.Retries = retries;
    return m;
  };
  // The sum is requests x (timeout x (retries + 1) + 100 ms). Three GETs and the connect with 1 s
  // and 2 retries give 4 x 3100 ms = 12.4 s: a cap of 5 s cuts this, one of 30 s does not. A
  // timeout of 0 counts as 1 s and -1 retries as none. Walks are reckoned from the binding limit,
  // so 10 bindings already give 13 requests, and the default limit goes far beyond 30 s.
  const Case cases[] = {
      // Connecting counts as a request; each has 100 ms for its work.
      {"three GETs of 25, 25 and 10", module(2, 25, 60, 0, 1s, 2), {}, 4 * 3100ms},
      {"version 1 asks one OID at a time", module(1, 25, 3, 0, 1s, 0), {}, 4 * 1100ms},
      {"the client's defaults for 0 and less", module(2, 0, 1, 0, 0s, -1), {}, 2 * 1100ms},
      {"capped", module(2, 25, 60, 0, 1s, 2), {.within = 5s}, 5s},
      {"a cap above the sum", module(2, 25, 60, 0, 1s, 2), {.within = 30s}, 4 * 3100ms},
      {"a walk, by its limit", module(2, 25, 0, 1, 1s, 0), {.maxWalkBindings = 10}, 13 * 1100ms},
      {"a walk under the cap", module(2, 25, 1, 2, 5s, 3), {.within = 30s}, 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the computed budget directly; no agent runs and no time passes.
    EXPECT_EQ(scrapeBudget(c.module, c.limits), c.want);
  }
}

TEST(SnmpScrape, TargetsThatDoNotParse) {
  struct Case {
    const char* target;
    const char* want;
  };
  // A port that is no number and one above 65535 get different reasons. With an IPv6 address the
  // brackets separate the host from the port, so only "x1" is reported.
  const Case cases[] = {
      {"router:abc",
       "error converting port number to int for target router:abc: parsing \"abc\": invalid "
       "syntax"},
      {"router:99999",
       "error converting port number to int for target router:99999: parsing \"99999\": value "
       "out of range"},
      {"[::1]:x1",
       "error converting port number to int for target [::1]:x1: parsing \"x1\": "
       "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Scrape s = ScrapeTarget({}, c.target, moduleOf(2, 10, numberedOids(1)));
    ASSERT_FALSE(s.err.ok());
    EXPECT_EQ(s.err.error().message, c.want);
    // Parsing comes before the socket, so a bad target costs no packet.
    EXPECT_EQ(s.results.packets, 0u);
  }
}

TEST(SnmpScrape, CancelledBeforeConnectSaysSo) {
  std::stop_source stop;
  // Stopped before the call, so the token is already set when the scrape first looks at it. The
  // port needs no listener.
  stop.request_stop();
  const Scrape s = ScrapeTarget(stop.get_token(), "127.0.0.1:1", moduleOf(2, 10, numberedOids(1)));
  ASSERT_FALSE(s.err.ok());
  EXPECT_EQ(s.err.error().message,
            "scrape canceled (possible timeout) connecting to target 127.0.0.1");
}

TEST(SnmpScrape, ConfigureSnmpMapsEveryNameExactly) {
  namespace snmp = platform::snmp;
  struct Case {
    const char* level;
    const char* auth;
    const char* priv;
    snmp::MsgFlags flags;
    snmp::AuthProtocol wantAuth;
    snmp::PrivProtocol wantPriv;
  };
  using A = snmp::AuthProtocol;
  using P = snmp::PrivProtocol;
  using F = snmp::MsgFlags;
  // Names match only in their exact case. "sha256" and "aes" under "authPriv" become None while
  // the flags still ask for both, and "AuthPriv" as a level falls back to no security at all. The
  // level also decides what is copied: "authNoPriv" leaves the privacy protocol at None although
  // "AES" is given.
  const Case cases[] = {
      {"authPriv", "MD5", "DES", F::AuthPriv, A::MD5, P::DES},
      {"authPriv", "SHA", "AES", F::AuthPriv, A::SHA, P::AES},
      {"authPriv", "SHA224", "AES192", F::AuthPriv, A::SHA224, P::AES192},
      {"authPriv", "SHA256", "AES256", F::AuthPriv, A::SHA256, P::AES256},
      {"authPriv", "SHA384", "AES192C", F::AuthPriv, A::SHA384, P::AES192C},
      {"authPriv", "SHA512", "AES256C", F::AuthPriv, A::SHA512, P::AES256C},
      {"authPriv", "sha256", "aes", F::AuthPriv, A::None, P::None},
      {"authNoPriv", "SHA256", "AES", F::AuthNoPriv, A::SHA256, P::None},
      {"noAuthNoPriv", "SHA256", "AES", F::NoAuthNoPriv, A::None, P::None},
      {"AuthPriv", "SHA256", "AES", F::NoAuthNoPriv, A::None, P::None},
      {"", "SHA256", "AES", F::NoAuthNoPriv, A::None, P::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + "/" + c.auth + "/" + c.priv);
    WalkParams w;
    w.Version = 3;
    // Filled by position, with the user's password before the two protocol names and the privacy
    // password after them.
    w.Auth = {{"comm"}, c.level, "user", {"authpass1"}, c.auth, c.priv, {"privpass1"}, "ctx"};
    snmp::Settings s;
    ConfigureSNMP(w, s);
    EXPECT_EQ(s.version, snmp::Version::V3);
    // Community and context are copied at every level, even though version 3 identifies its users
    // by the USM name.
    EXPECT_EQ(s.community, "comm");
    EXPECT_EQ(s.contextName, "ctx");
    EXPECT_EQ(s.securityModel, snmp::SecurityModel::Usm);
    EXPECT_EQ(s.usm.userName, "user");
    EXPECT_EQ(s.msgFlags, c.flags);
    EXPECT_EQ(s.usm.authProtocol, c.wantAuth);
    EXPECT_EQ(s.usm.privProtocol, c.wantPriv);
    // A passphrase reaches the settings only if the level uses it: both for AuthPriv, the first
    // one for AuthNoPriv, none otherwise.
    EXPECT_EQ(s.usm.authPassphrase, c.flags == F::NoAuthNoPriv ? "" : "authpass1");
    EXPECT_EQ(s.usm.privPassphrase, c.flags == F::AuthPriv ? "privpass1" : "");
  }
  // Numbers outside 1 to 3, here 0 and 4, end up as version 1.
  for (const auto& [v, want] : std::vector<std::pair<int, snmp::Version>>{{1, snmp::Version::V1},
                                                                          {2, snmp::Version::V2c},
                                                                          {3, snmp::Version::V3},
                                                                          {0, snmp::Version::V1},
                                                                          {4, snmp::Version::V1}}) {
    WalkParams w;
    w.Version = v;
    snmp::Settings s;
    // Starts from V3 so that the V1 results must have been written by ConfigureSNMP and are not
    // simply left over.
    s.version = snmp::Version::V3;
    ConfigureSNMP(w, s);
    EXPECT_EQ(s.version, want) << v;
  }
}

TEST(SnmpScrape, InstrumentsAreRegisteredAndCountEveryPacket) {
  // The registry is shared by the whole process. The instruments must be found before this test
  // has scraped anything, and other tests add to the same numbers.
  const Registry& reg = Registry::process();
  const Counter* packets = reg.findCounter("snmp_packets_total");
  const Counter* retries = reg.findCounter("snmp_packet_retries_total");
  const Histogram* duration = reg.findHistogram("snmp_packet_duration_seconds");
  ASSERT_TRUE(packets && retries && duration);
  EXPECT_EQ(packets->help(), "Number of SNMP packet sent, including retries.");
  EXPECT_EQ(retries->help(), "Number of SNMP packet retries.");
  EXPECT_EQ(duration->help(), "A histogram of latencies for SNMP packets.");
  ASSERT_EQ(duration->bounds().size(), 15u);
  // 15 bounds from 0.0001 to 1.6384 fit a doubling at each step: 0.0001 x 2^14 = 1.6384.
  EXPECT_DOUBLE_EQ(duration->bounds().front(), 0.0001);
  EXPECT_DOUBLE_EQ(duration->bounds().back(), 1.6384);

  // Values from before the scrapes, because only the differences belong to this test.
  const auto p0 = packets->value(), r0 = retries->value();
  const auto h0 = duration->snapshot().count;
  testkit::SnmpResponder silent([](const SnmpRequest&) { return std::vector<std::string>{}; });
  Module m = moduleOf(2, 10, numberedOids(1));
  m.WalkParams.Timeout = 50ms;
  m.WalkParams.Retries = 2;
  // One try and 2 retries without an answer: 3 packets, 2 retries, and nothing for the histogram.
  const Scrape lost = ScrapeTarget({}, silent.target(), m);
  EXPECT_EQ(lost.results.packets, 3u);
  EXPECT_EQ(lost.results.retries, 2u);
  testkit::SnmpResponder agent(miniAgent(numbered(2)));
  // One OID per request, so two answered packets. Together with the lost scrape that makes 3 + 2 =
  // 5 packets.
  const Scrape ok = ScrapeTarget({}, agent.target(), moduleOf(2, 1, numberedOids(2)));
  ASSERT_TRUE(ok.err.ok());
  EXPECT_EQ(packets->value() - p0, 5u);
  EXPECT_EQ(retries->value() - r0, 2u);
  EXPECT_EQ(duration->snapshot().count - h0, 2u);  // one per answer
}

// --- against a real snmpd ---

class SnmpScrapeReal : public ::testing::Test {
 protected:
  // Runs before each test, so every one gets a fresh daemon. A skip or a failed assertion here
  // keeps the test body from running, and daemon_ can therefore be used there without a check.
  void SetUp() override {
    if (auto why = testkit::SnmpDaemon::unavailable()) GTEST_SKIP() << *why;
    // The user has an authentication key but no privacy key, so the version 3 tests below use
    // "authNoPriv".
    daemon_ = std::make_unique<testkit::SnmpDaemon>(
        "createUser sha256user SHA-256 sha256password1\nrouser sha256user auth\n");
    ASSERT_TRUE(daemon_->running());
  }
  // A pointer, because the daemon may start only after the check for its presence; it goes away
  // with the fixture.
  std::unique_ptr<testkit::SnmpDaemon> daemon_;
};

TEST_F(SnmpScrapeReal, GetsAndWalksSystemAndIfTable) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // One name without a leading dot and one with: both are accepted, and results always carry the
    // dot, as the first binding shows.
    const Module m = moduleOf(version, 25, {"1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.5.0"},
                              {"1.3.6.1.2.1.1", "1.3.6.1.2.1.2.2"});
    const Scrape s = ScrapeTarget({}, daemon_->target(), m);
    ASSERT_TRUE(s.err.ok()) << s.err.error().message;
    ASSERT_GE(s.results.pdus.size(), 4u);
    // GETs run before walks, so the first binding is the first name of the Get list.
    EXPECT_EQ(s.results.pdus[0], (Binding{".1.3.6.1.2.1.1.1.0", Asn1Type::OctetString,
                                          testkit::SnmpDaemon::kSysDescr}));
    size_t system = 0, ifTable = 0;
    for (const Binding& b : s.results.pdus) {
      // The trailing dot in the prefix matters: without it ".1.3.6.1.2.1.10" would count as part
      // of system.
      system += b.name.rfind(".1.3.6.1.2.1.1.", 0) == 0;
      ifTable += b.name.rfind(".1.3.6.1.2.1.2.2.1.", 0) == 0;
    }
    EXPECT_GE(system, 8u);    // sysDescr .. sysServices and more
    EXPECT_GE(ifTable, 20u);  // at least lo's row
  }
}

TEST_F(SnmpScrapeReal, AMissingOidIsDroppedInV2cAndSkippedInV1) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // Both versions lead to the same single binding by different routes: v1 gets an error for a
    // request of its own, v2c a marker inside the shared answer, which must not reach the results.
    const Module m = moduleOf(version, 25, {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.99.0"});
    const Scrape s = ScrapeTarget({}, daemon_->target(), m);
    ASSERT_TRUE(s.err.ok()) << s.err.error().message;
    ASSERT_EQ(s.results.pdus.size(), 1u);
    EXPECT_EQ(s.results.pdus[0].name, ".1.3.6.1.2.1.1.1.0");
  }
}

TEST_F(SnmpScrapeReal, WrongCredentialsTimeOutAfterTheRetries) {
  Module wrongCommunity = moduleOf(2, 25, {"1.3.6.1.2.1.1.1.0"});
  // The daemon does not reply to an unknown community, so to the client this looks like a lost
  // packet and uses up the tries: 1 + 2 = 3.
  wrongCommunity.WalkParams.Auth.Community = {"private"};
  wrongCommunity.WalkParams.Timeout = 50ms;
  wrongCommunity.WalkParams.Retries = 2;
  const Scrape s = ScrapeTarget({}, daemon_->target(), wrongCommunity);
  ASSERT_FALSE(s.err.ok());
  EXPECT_EQ(s.err.error().message,
            "error getting target 127.0.0.1: request timeout (after 2 retries)");
  EXPECT_EQ(s.results.packets, 3u);
  EXPECT_EQ(s.results.retries, 2u);

  // A wrong passphrase is told apart by the agent's report at once.
  Module wrongPassword = moduleOf(3, 25, {"1.3.6.1.2.1.1.1.0"});
  wrongPassword.WalkParams.Auth.SecurityLevel = "authNoPriv";
  wrongPassword.WalkParams.Auth.Username = "sha256user";
  wrongPassword.WalkParams.Auth.AuthProtocol = "SHA256";
  wrongPassword.WalkParams.Auth.Password = {"not-the-password"};
  const Scrape v3 = ScrapeTarget({}, daemon_->target(), wrongPassword);
  ASSERT_FALSE(v3.err.ok());
  // Only the start is fixed, as the reason after it depends on the daemon's report.
  EXPECT_EQ(v3.err.error().message.rfind("error getting target 127.0.0.1: ", 0), 0u)
      << v3.err.error().message;
  EXPECT_GE(v3.results.packets, 1u);
}

TEST_F(SnmpScrapeReal, V3AuthNoPrivWithSha256AndItsLowerCaseSpelling) {
  Module m = moduleOf(3, 25, {"1.3.6.1.2.1.1.1.0"});
  m.WalkParams.Auth.SecurityLevel = "authNoPriv";
  m.WalkParams.Auth.Username = "sha256user";
  m.WalkParams.Auth.AuthProtocol = "SHA256";
  m.WalkParams.Auth.Password = {"sha256password1"};
  const Scrape s = ScrapeTarget({}, daemon_->target(), m);
  ASSERT_TRUE(s.err.ok()) << s.err.error().message;
  EXPECT_EQ(s.results.pdus.size(), 1u);

  // The lower-case name maps to no protocol while "authNoPriv" still demands one. The client
  // refuses these settings on connecting, hence "connecting" in the message and 0 packets.
  m.WalkParams.Auth.AuthProtocol = "sha256";
  const Scrape lower = ScrapeTarget({}, daemon_->target(), m);
  ASSERT_FALSE(lower.err.ok());
  EXPECT_EQ(
      lower.err.error().message.rfind("error connecting to target " + daemon_->target() + ": ", 0),
      0u)
      << lower.err.error().message;
  EXPECT_EQ(lower.results.packets, 0u);
}

// Keys derived from passphrases are kept from scrape to scrape; a kept key
// answers only for its own passphrase and hash.
TEST_F(SnmpScrapeReal, KeptPassphraseKeysNeverStandInForOtherSettings) {
  Module m = moduleOf(3, 25, {"1.3.6.1.2.1.1.1.0"});
  m.WalkParams.Auth.SecurityLevel = "authNoPriv";
  m.WalkParams.Auth.Username = "sha256user";
  m.WalkParams.Timeout = 200ms;
  // One try is enough: for a wrong key a retry could only repeat the failure.
  m.WalkParams.Retries = 0;
  // The order is the test. The right pair comes first so that its key is kept, then the same hash
  // with another passphrase, then the same passphrase with another hash. The right pair in between
  // and at the end shows that a failed scrape has not displaced or spoiled the kept key.
  const struct {
    const char* hash;
    const char* passphrase;
    bool answered;
  } scrapes[] = {
      {"SHA256", "sha256password1", true}, {"SHA256", "sha256password2", false},
      {"SHA256", "sha256password1", true}, {"SHA", "sha256password1", false},
      {"SHA256", "sha256password1", true},
  };
  for (const auto& c : scrapes) {
    SCOPED_TRACE(std::string(c.hash) + " " + c.passphrase);
    m.WalkParams.Auth.AuthProtocol = c.hash;
    m.WalkParams.Auth.Password = {c.passphrase};
    const Scrape s = ScrapeTarget({}, daemon_->target(), m);
    EXPECT_EQ(s.err.ok(), c.answered) << (s.err.ok() ? "" : s.err.error().message);
  }
}

TEST_F(SnmpScrapeReal, IPv6LoopbackTarget) {
  // Uses the daemon's IPv6 address with the same module settings, so a failure points to the
  // target or socket handling.
  const Scrape s = ScrapeTarget({}, daemon_->target6(), moduleOf(2, 25, {"1.3.6.1.2.1.1.1.0"}));
  ASSERT_TRUE(s.err.ok()) << s.err.error().message;
  ASSERT_EQ(s.results.pdus.size(), 1u);
}

// The kernel says at once that nothing listens there: no retry can change it.
TEST_F(SnmpScrapeReal, APortNobodyListensOnIsRefusedAtOnce) {
  Module m = moduleOf(2, 25, {"1.3.6.1.2.1.1.1.0"});
  // Four tries of 5 s would take 20 s, so finishing under 5 s proves that not even the first
  // time-out was waited for.
  m.WalkParams.Timeout = 5s;
  m.WalkParams.Retries = 3;
  const auto start = std::chrono::steady_clock::now();
  // UDP has no handshake, so the refusal arrives only after a request is sent: that is the one
  // packet counted below, with no retry.
  const Scrape s = ScrapeTarget({}, "127.0.0.1:" + std::to_string(testkit::freeUdpPort()), m);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(s.err.ok());
  EXPECT_EQ(s.err.error().message,
            "error getting target 127.0.0.1: connection refused (nothing listens on the port)");
  EXPECT_EQ(s.results.packets, 1u);
  EXPECT_EQ(s.results.retries, 0u);
}

}  // namespace
}  // namespace metrics
