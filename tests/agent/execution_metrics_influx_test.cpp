// The metrics routine against a real InfluxDB 1.x server: every point,
// field, tag and timestamp written must read back the same, and the
// server's own refusals must be taken the way the routine means to.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "metrics/collect.h"
#include "metrics/global_tags.h"
#include "testkit/agent_ids.h"
#include "testkit/influx_server.h"
#include "testkit/log_recorder.h"
#include "testkit/refusing_port.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using testkit::kUuid;

// One run's points: every kind of value, the tag characters that need
// escaping, the unsigned clamp, a value the protocol cannot carry.
std::vector<metrics::MetricPoint> fixedPoints(metrics::Time t) {
  const metrics::Tags global{
      {"host", "web 01"}, {"id", kUuid}, {"os_type", "server"}, {"token", "tok-secret"}};
  metrics::MetricPoint cpu(
      "cpu", global,
      {metrics::field("usage_idle", 97.25), metrics::field("usage_user", 1e-5),
       metrics::field("usage_system", 1234567.0), metrics::field("usage_steal", std::nan(""))},
      t);
  cpu.addTag("cpu", "cpu-total");
  metrics::MetricPoint mem(
      "mem", global,
      {metrics::field("total", std::numeric_limits<std::uint64_t>::max()),
       metrics::field("free", std::uint64_t{123456789}), metrics::field("delta", std::int64_t{-42}),
       metrics::field("used_percent", 42.5)},
      t);
  metrics::MetricPoint disk(
      "disk", global,
      {metrics::field("used", std::uint64_t{1} << 40),
       metrics::field("label", "say \"hi\" \\ a,b=c"), metrics::field("read only", false)},
      t);
  disk.addTag("path", "/mnt/my disk,a=b");
  disk.addTag("fstype", "ext4");
  return {cpu, mem, disk};
}

// What the server holds: measurement → series (tags) → column → value.
struct Stored {
  std::string measurement;
  std::map<std::string, std::string> tags;
  std::map<std::string, Json> values;  // "time" and the fields of one row
};

std::vector<Stored> readBack(testkit::InfluxServer& influx) {
  const std::string text = influx.query("SELECT * FROM /.*/ GROUP BY *", "korvalinx");
  const Json answer = Json::parse(text, nullptr, false);
  std::vector<Stored> out;
  if (!answer.is_object()) return out;
  for (const auto& result : answer["results"]) {
    if (!result.contains("series")) continue;
    for (const auto& series : result["series"]) {
      for (const auto& row : series["values"]) {
        Stored s;
        s.measurement = series["name"];
        // Grouped by every tag key of the measurement: a key the series
        // lacks comes with an empty value.
        const Json tags = series.value("tags", Json::object());
        for (const auto& [k, v] : tags.items())
          if (!v.get<std::string>().empty()) s.tags[k] = v.get<std::string>();
        for (std::size_t i = 0; i < series["columns"].size(); ++i)
          if (!row[i].is_null()) s.values[series["columns"][i]] = row[i];
        out.push_back(std::move(s));
      }
    }
  }
  return out;
}

// Every point must be stored once with its tags, its time and each field
// it could carry, as the value the protocol gives it.
void expectStored(const std::vector<metrics::MetricPoint>& points,
                  const std::vector<Stored>& stored) {
  EXPECT_EQ(stored.size(), points.size());
  for (const auto& p : points) {
    std::map<std::string, std::string> tags(p.tags().begin(), p.tags().end());
    std::erase_if(tags, [](const auto& t) { return t.first.empty() || t.second.empty(); });
    const auto it = std::find_if(stored.begin(), stored.end(), [&](const Stored& s) {
      return s.measurement == p.measurement() && s.tags == tags;
    });
    ASSERT_NE(it, stored.end()) << "not stored: " << p.measurement() << " " << Json(tags).dump();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(p.time().time_since_epoch());
    EXPECT_EQ(it->values.at("time").get<std::int64_t>(), ns.count()) << p.measurement();
    std::size_t carried = 0;
    for (const auto& f : p.fields()) {
      const std::string where = p.measurement() + "." + f.name;
      const auto v = it->values.find(f.name);
      if (const auto* d = std::get_if<double>(&f.value); d && !std::isfinite(*d)) {
        EXPECT_EQ(v, it->values.end()) << where;
        continue;
      }
      ++carried;
      ASSERT_NE(v, it->values.end()) << where;
      std::visit(
          [&](const auto& want) {
            using T = std::decay_t<decltype(want)>;
            if constexpr (std::is_same_v<T, std::uint64_t>) {
              const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
              EXPECT_EQ(v->second.get<std::int64_t>(),
                        static_cast<std::int64_t>(std::min(want, max)))
                  << where;
            } else {
              EXPECT_EQ(v->second.get<T>(), want) << where;
            }
          },
          f.value);
    }
    EXPECT_EQ(it->values.size(), carried + 1) << p.measurement() << ": fields nobody wrote";
  }
}

class InfluxRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::InfluxServer::unavailable()) GTEST_SKIP() << *why;
    influx_ = std::make_unique<testkit::InfluxServer>();
    ASSERT_TRUE(influx_->running());
    agent::ServiceErrorEncounter.rearm();
    auto logger = std::make_unique<testkit::LogRecorder>();
    log_ = logger.get();
    agent::setServiceLogger(std::move(logger));
    auto cfg = std::make_shared<config::Config>();
    cfg->Token = "tok-secret";
    cfg->Metrics = true;
    cfg->URL.Metrics = influx_->url();
    agent::setAppConfig(cfg);
  }

  void TearDown() override { agent::setServiceLogger(platform::makeConsoleLogger()); }

  void createDatabase() { influx_->query("CREATE DATABASE korvalinx"); }

  void collectWith(std::function<metrics::Collected()> collect) {
    settings_ = {};
    settings_.collect = std::move(collect);
  }

  // Only loopback here; should anything else slip in, it stays on the
  // machine.
  testkit::RefusedProxies proxies_;
  std::unique_ptr<testkit::InfluxServer> influx_;
  testkit::LogRecorder* log_ = nullptr;
  agent::MetricsSettings settings_;
};

TEST_F(InfluxRun, EveryPointReadsBackAsWritten) {
  createDatabase();
  const metrics::Time t{std::chrono::nanoseconds(1765843200123456789)};
  const auto points = fixedPoints(t);
  collectWith([&] { return metrics::Collected{points}; });
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  EXPECT_TRUE(log_->copy().empty()) << log_->copy().front();
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
  expectStored(points, readBack(*influx_));

  // The server took unsigned counters as integers, floats as floats.
  const Json keys = Json::parse(influx_->query("SHOW FIELD KEYS FROM mem", "korvalinx"));
  EXPECT_EQ(keys["results"][0]["series"][0]["values"],
            Json::parse(R"([["delta","integer"],["free","integer"],["total","integer"],)"
                        R"(["used_percent","float"]])"));
}

TEST_F(InfluxRun, TheHostsOwnCollectionReadsBack) {
  createDatabase();
  metrics::setGlobalTag("host", "test-host");
  metrics::setGlobalTag("os_type", "workstation");
  metrics::setGlobalTag("token", "tok-secret");
  metrics::setGlobalTag("id", kUuid);
  metrics::Collected got;
  collectWith([&] {
    got = metrics::Get();
    return got;
  });
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  ASSERT_TRUE(got.err.ok()) << got.err.error().message;
  // Any host has CPU times and memory to report.
  const auto has = [&](const char* m) {
    return std::any_of(got.points.begin(), got.points.end(),
                       [&](const metrics::MetricPoint& p) { return p.measurement() == m; });
  };
  EXPECT_TRUE(has("cpu") && has("mem")) << got.points.size() << " points";
  EXPECT_TRUE(log_->copy().empty()) << log_->copy().front();
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
  const auto stored = readBack(*influx_);
  expectStored(got.points, stored);
  // One run, one timestamp; every point carries the agent's tags.
  for (const auto& s : stored) {
    EXPECT_EQ(s.values.at("time"), stored.front().values.at("time"));
    EXPECT_EQ(s.tags.at("token"), "tok-secret");
    EXPECT_EQ(s.tags.at("id"), kUuid);
  }
}

TEST_F(InfluxRun, WritesOverTheServersUnixSocket) {
  createDatabase();
  auto cfg = std::make_shared<config::Config>(*agent::AppConfig());
  cfg->URL.Metrics = "unix://" + influx_->socketPath();
  agent::setAppConfig(cfg);
  const auto points = fixedPoints(metrics::Time{std::chrono::nanoseconds(1765843200000000000)});
  collectWith([&] { return metrics::Collected{points}; });
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  EXPECT_TRUE(log_->copy().empty()) << log_->copy().front();
  expectStored(points, readBack(*influx_));
}

// The agent never creates the database: a missing one is the run's error,
// logged, and no concern of the rest of the agent.
TEST_F(InfluxRun, AMissingDatabaseIsAnErrorOfTheRun) {
  const auto points = fixedPoints(metrics::Time{std::chrono::nanoseconds(1765843200000000000)});
  collectWith([&] { return metrics::Collected{points}; });
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  EXPECT_EQ(log_->copy(),
            std::vector<std::string>{
                "E [METRICS] failed sending: 404 Not Found: database not found: \"korvalinx\""});
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
  const std::string dbs = influx_->query("SHOW DATABASES");
  EXPECT_NE(dbs.find("\"databases\""), std::string::npos) << dbs;
  EXPECT_EQ(dbs.find("korvalinx"), std::string::npos) << dbs;
}

// A field whose type conflicts with what the server stored is refused for
// good: the batch is dropped with a warning, and the run has no error.
TEST_F(InfluxRun, AConflictingFieldTypeDropsTheBatchWithAWarning) {
  createDatabase();
  const metrics::Time t{std::chrono::nanoseconds(1765843200000000000)};
  collectWith([&] {
    return metrics::Collected{
        {metrics::MetricPoint("mem", metrics::Tags{}, {metrics::field("used", 1.5)}, t)}};
  });
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  collectWith([&] {
    return metrics::Collected{
        {metrics::MetricPoint("mem", metrics::Tags{}, {metrics::field("used", "text")}, t + 1s)}};
  });
  agent::ExecutionMetrics(std::chrono::system_clock::now(), settings_);
  const auto lines = log_->copy();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("W [METRICS] points dropped by the server: 400 Bad Request: "
                           "partial write: field type conflict"))
      << lines[0];
  EXPECT_FALSE(agent::ServiceErrorEncounter.isRaised());
}

}  // namespace
