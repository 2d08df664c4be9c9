// The "snmp" collection module: how each kind of binding becomes a point,
// and that it yields nothing, quietly, without a target or on a failure, and
// says once what to install when the SNMP library is missing.

#include "metrics/snmp_points.h"

#include <gtest/gtest.h>

#include <chrono>

#include "metrics/modules.h"
#include "metrics/snmp.h"
#include "testkit/snmp_responder.h"
#include "testkit/snmpd.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;
using platform::snmp::Asn1Type;
using platform::snmp::Binding;

// The last digits, 42 ns, would be lost by rounding to microseconds, so comparing times also
// checks that nanoseconds survive.
const Time kScrapeTime{std::chrono::nanoseconds(1765843200000000042)};

TEST(SnmpPoints, EachKindOfValueBecomesItsField) {
  // The caller's own "oid" tag is there to be replaced by each binding's name.
  const Tags tags{{"host", "web01"}, {"oid", "overwritten"}};
  struct Case {
    Binding in;
    const char* field;
    FieldValue want;
  };
  // Integer stays signed while counters, gauges and ticks are unsigned: 1 << 63 does not fit a
  // signed 64-bit field. The octet string gives its length, 6, because construction from a plain
  // literal would stop at the NUL after "eth0". Text-like types share "value_text", and a float
  // has a field of its own so that the types do not mix in one field.
  const Case cases[] = {
      {{".1.1", Asn1Type::Integer, std::int64_t{-5}}, "value", std::int64_t{-5}},
      {{".1.2", Asn1Type::Counter32, std::uint64_t{4294967295}},
       "value",
       std::uint64_t{4294967295}},
      {{".1.3", Asn1Type::Gauge32, std::uint64_t{7}}, "value", std::uint64_t{7}},
      {{".1.4", Asn1Type::TimeTicks, std::uint64_t{100}}, "value", std::uint64_t{100}},
      {{".1.5", Asn1Type::Counter64, std::uint64_t{1} << 63}, "value", std::uint64_t{1} << 63},
      {{".1.6", Asn1Type::OctetString, std::string("eth0\0x", 6)},
       "value_text",
       std::string("eth0\0x", 6)},
      {{".1.7", Asn1Type::ObjectIdentifier, std::string(".1.3.6.1")},
       "value_text",
       std::string(".1.3.6.1")},
      {{".1.8", Asn1Type::IpAddress, std::string("192.0.2.1")},
       "value_text",
       std::string("192.0.2.1")},
      {{".1.9", Asn1Type::OpaqueFloat, 1.5}, "value_float", 1.5},
  };
  std::vector<Binding> pdus;
  for (const Case& c : cases) pdus.push_back(c.in);
  // The bindings without a value go last, so point i still belongs to case i in the loop below.
  pdus.push_back({".2.1", Asn1Type::Null, {}});
  pdus.push_back({".2.2", Asn1Type::NoSuchObject, {}});
  pdus.push_back({".2.3", Asn1Type::EndOfMibView, {}});

  const auto points = snmpBindingPoints(pdus, kScrapeTime, tags);
  ASSERT_EQ(points.size(), std::size(cases));  // NULL and exceptions give none
  for (size_t i = 0; i < points.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.in.name);
    EXPECT_EQ(points[i].measurement(), "snmp");
    EXPECT_EQ(points[i].time(), kScrapeTime);
    EXPECT_EQ(points[i].tags(), (TagList{{"host", "web01"}, {"oid", c.in.name}}));
    EXPECT_EQ(points[i].fields(),
              (std::vector<Field>{{c.field, c.want},
                                  {"type", std::string(platform::snmp::asn1TypeName(c.in.type))}}));
  }
  // The loop takes its expected type name from asn1TypeName itself; this literal pins the actual
  // spelling once.
  EXPECT_EQ(std::get<std::string>(points[1].fields()[1].value), "Counter32");
}

TEST(SnmpPoints, NoTargetYieldsNothingAndAFailedScrapeOnlyItsScrapePoint) {
  // Without a target there is not even a scrape point.
  EXPECT_TRUE(snmpPoints({}, kScrapeTime, {}).empty());
  auto mod = std::make_shared<Module>();
  mod->Get = {"1.3.6.1.2.1.1.1.0"};
  // A port that is not a number fails while the target is parsed, so the result needs no network
  // and the counts are exactly 0.
  const auto points = snmpPoints({{"router:abc", mod}}, kScrapeTime, {{"host", "h"}});
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].measurement(), "snmp_scrape");
  EXPECT_EQ(points[0].tags(), (TagList{{"host", "h"}, {"target", "router:abc"}}));
  const std::vector<Field>& f = points[0].fields();
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], field("ok", false));
  // Only the name is checked, since the duration differs from run to run.
  EXPECT_EQ(f[1].name, "duration_ms");
  EXPECT_EQ(f[2], field("packets", std::int64_t{0}));
  EXPECT_EQ(f[3], field("retries", std::int64_t{0}));
  EXPECT_EQ(f[4], field("values", std::int64_t{0}));
  // The sixth field exists only on failure; a successful scrape has five.
  EXPECT_EQ(f[5], field("error",
                        "error converting port number to int for target router:abc: parsing "
                        "\"abc\": invalid syntax"));
}

TEST(SnmpPoints, ACollectionRunEndsItsScrapeWithinTheIntervalGiven) {
  // Receives each request and returns no datagram, so the client can only wait.
  testkit::SnmpResponder silent(
      [](const testkit::SnmpRequest&) { return std::vector<std::string>{}; });
  auto mod = std::make_shared<Module>();
  mod->Get = {"1.3.6.1.2.1.1.1.0"};
  mod->WalkParams.Timeout = 5s;
  mod->WalkParams.Retries = 3;
  SnmpTargetSet set({{silent.target(), mod}});
  const auto start = std::chrono::steady_clock::now();
  // The 300 ms given to the run has to win over the module's own 5 s for each of its 4 tries.
  const Collected run = Get(kScrapeTime, platform::HostStats::fromEnvironment(), 300ms, &set);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(run.err.ok()) << run.err.error().message;  // a failed scrape fails no run
  // An exact comparison: the "snmp_scrape" point that reports the failure may be present.
  for (const MetricPoint& p : run.points) EXPECT_NE(p.measurement(), "snmp");
  EXPECT_LT(took, 5s);  // the scrape's own time-outs would take 20 s
}

TEST(SnmpPoints, TheSnmpModuleScrapesTheTarget) {
  if (auto why = testkit::SnmpDaemon::unavailable()) GTEST_SKIP() << *why;
  testkit::SnmpDaemon daemon;
  ASSERT_TRUE(daemon.running());
  // sysDescr.0 is asked for by GET and lies inside the walked subtree too. The GET's binding comes
  // first, which is why points[0] can be checked by value.
  auto mod = std::make_shared<Module>();
  mod->Get = {"1.3.6.1.2.1.1.1.0"};
  mod->Walk = {"1.3.6.1.2.1.1"};
  mod->WalkParams.Auth.Community = {"public"};
  mod->WalkParams.Timeout = 1s;
  const auto points = snmpPoints({{daemon.target(), mod}}, kScrapeTime, Tags{{"host", "h"}});
  ASSERT_GE(points.size(), 10u);
  EXPECT_EQ(points[0].tags(),
            (TagList{{"host", "h"}, {"oid", ".1.3.6.1.2.1.1.1.0"}, {"target", daemon.target()}}));
  EXPECT_EQ(points[0].fields()[0], field("value_text", testkit::SnmpDaemon::kSysDescr));
  EXPECT_EQ(points[0].fields()[1], field("type", "OctetString"));
  // The scrape's own point comes last: it answered, with every binding.
  const MetricPoint& scrape = points.back();
  EXPECT_EQ(scrape.measurement(), "snmp_scrape");
  EXPECT_EQ(scrape.tags(), (TagList{{"host", "h"}, {"target", daemon.target()}}));
  const std::vector<Field>& f = scrape.fields();
  ASSERT_EQ(f.size(), 5u);  // no "error"
  EXPECT_EQ(f[0], field("ok", true));
  EXPECT_GT(std::get<double>(f[1].value), 0.0);
  // Each request counts as a packet, so fewer than 2 would mean that the GET or the walk was never
  // sent.
  EXPECT_GE(std::get<std::int64_t>(f[2].value), 2);  // a GET and the walk's GETBULKs
  EXPECT_EQ(f[3], field("retries", std::int64_t{0}));
  // The scrape point itself is not a value, hence the minus 1: 12 points mean 11 values.
  EXPECT_EQ(f[4], field("values", static_cast<std::int64_t>(points.size() - 1)));
}

}  // namespace
}  // namespace metrics
