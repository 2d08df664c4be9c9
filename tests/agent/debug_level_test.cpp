// The service logger's debug level follows the published configuration's
// Debug, and survives a change of logger.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/vars.h"
#include "config/config.h"
#include "platform/service/service_logger.h"
#include "testkit/log_recorder.h"

namespace {

void publishDebug(bool on) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Debug = on;
  agent::setAppConfig(cfg);
}

TEST(DebugLevel, FollowsThePublishedConfigurationAcrossLoggers) {
  auto first = std::make_unique<testkit::LogRecorder>();
  testkit::LogRecorder* before = first.get();
  agent::setServiceLogger(std::move(first));
  publishDebug(true);
  agent::ServiceLogger().debugOf("[X] ", "one");
  EXPECT_EQ(before->copy(), std::vector<std::string>{"I [DEBUG] [X] one"});

  // A logger set after the configuration keeps its level.
  auto second = std::make_unique<testkit::LogRecorder>();
  testkit::LogRecorder* after = second.get();
  agent::setServiceLogger(std::move(second));
  agent::ServiceLogger().debugOf("[X] ", "two");
  publishDebug(false);
  agent::ServiceLogger().debugOf("[X] ", "three");
  EXPECT_EQ(after->copy(), std::vector<std::string>{"I [DEBUG] [X] two"});
  agent::setServiceLogger(platform::makeConsoleLogger());
}

}  // namespace
