// snmp.yml at the start of the routines: a bad file is one error entry per
// start, naming the line and never a secret, and leaves nothing to scrape.

#include <gtest/gtest.h>

#include <memory>

#include "agent/program.h"
#include "agent/vars.h"
#include "config/config.h"
#include "metrics/snmp_target_set.h"
#include "testkit/eventually.h"
#include "testkit/log_recorder.h"
#include "testkit/temp_dir.h"
#include "testkit/ws_server.h"

namespace {

using namespace std::chrono_literals;

TEST(SnmpFileAtStart, ABadFileIsOneErrorEntryAtEachStartOfTheRoutines) {
  testkit::TempDir dir;
  dir.write("snmp.yml", "target: 127.0.0.1:161\nget: [1.3]\npassword: [hunter2-secret]\n");
  agent::ServiceWorkingDir = dir.str();
  auto logger = std::make_unique<testkit::LogRecorder>();
  testkit::LogRecorder* log = logger.get();
  agent::setServiceLogger(std::move(logger));

  // Healthy checks, and a channel that never opens: each check starts the
  // routines again, so the entry must come once per start.
  testkit::WsServer server;
  server.answerPlainRequests([](const testkit::RecordedRequest&) {
    return testkit::Reply{200, {}, ""};
  });
  auto cfg = std::make_shared<config::Config>();
  cfg->Token = "token-123456789";
  cfg->Metrics = true;
  cfg->URL.API = "http://127.0.0.1:" + std::to_string(server.port());
  cfg->Interval = {1h, 1h, 1h};
  agent::setAppConfig(cfg);

  agent::ProgramSettings s;
  s.snmpTargets = std::make_shared<metrics::SnmpTargetSet>(
      metrics::SnmpTargets{{"stale:1", std::make_shared<metrics::Module>()}});
  s.restartJitter = 0s;
  s.healthPeriod = 20ms;
  s.slowHealthPeriod = 1h;
  s.readyDelay = 1h;
  s.handshakeTimeout = 200ms;
  s.answerWait = 200ms;
  agent::Executions e{{}, {}, {}, [](agent::ExecTime) {}};
  {
    agent::Program program(s, e);
    ASSERT_TRUE(program.Start().ok());
    const std::string entry =
        "E [METRICS] snmp.yml: yaml: line 3, column 11: password: must be text";
    ASSERT_TRUE(testkit::eventually([&] { return log->count(entry) >= 2; }))
        << ::testing::PrintToString(log->copy());
    for (const std::string& line : log->copy())
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
  EXPECT_TRUE(s.snmpTargets->targets()->empty());
  agent::ServiceWorkingDir.clear();
  agent::setServiceLogger(platform::makeConsoleLogger());
}

}  // namespace
