// A metrics run logs what changed in its SNMP targets' health at the level
// each change calls for, and still sends the points, those already made
// into line text after the others.

#include <gtest/gtest.h>

#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "metrics/line_protocol.h"
#include "platform/net/gzip.h"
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
  // A rack's points come as line text, after the others.
  collected.lines = {"snmp,target=switch-1:161 value=1i 1\n",
                     "snmp_scrape,target=switch-1:161 ok=true 1\n"};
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
  ASSERT_EQ(server.requests().size(), 1u);
  const auto body = platform::gzipDecompress(server.requests()[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body,
            metrics::lineProtocol(collected.points) + collected.lines[0] + collected.lines[1]);
}

}  // namespace
