// A metrics run logs what changed in its SNMP targets' health at the level
// each change calls for, and still sends the points.

#include <gtest/gtest.h>

#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "testkit/http_server.h"
#include "testkit/log_recorder.h"

namespace {

using namespace std::chrono_literals;

TEST(MetricsRunSnmp, AFailingTargetIsAWarningAndAMendedOneIsInfo) {
  testkit::HttpServer server;
  server.setHandler([](const testkit::RecordedRequest&) { return testkit::Reply{204, {}, ""}; });
  auto cfg = std::make_shared<config::Config>();
  cfg->Metrics = true;
  cfg->URL.Metrics = server.url();
  agent::setAppConfig(cfg);
  auto logger = std::make_unique<testkit::LogRecorder>();
  testkit::LogRecorder* log = logger.get();
  agent::setServiceLogger(std::move(logger));

  metrics::Collected collected;
  collected.points.emplace_back("snmp_scrape", metrics::Tags{{"target", "ups-1:161"}},
                                std::vector<metrics::Field>{metrics::field("ok", false)},
                                std::chrono::system_clock::now());
  collected.changes = {
      {metrics::LogNote::Level::Warning, "snmp ups-1:161: time-out: no answer in 4 tries"},
      {metrics::LogNote::Level::Info, "snmp switch-1:161: answering again"},
  };
  agent::MetricsSettings s;
  s.collect = [&] { return collected; };
  s.send.timeLimit = 2s;
  agent::ExecutionMetrics(std::chrono::system_clock::now(), s);
  const std::vector<std::string> lines = log->copy();
  agent::setServiceLogger(platform::makeConsoleLogger());

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "W [METRICS] snmp ups-1:161: time-out: no answer in 4 tries",
                       "I [METRICS] snmp switch-1:161: answering again",
                   }));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
