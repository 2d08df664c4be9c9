#include "agent/vars.h"

#include "config/config.h"

namespace agent {

std::string RunMode;
std::string OldExecFromUpdate;
std::string ServiceExecutable;
std::string ServiceWorkingDir;
std::string ServiceConfigPath;
platform::ServiceDefinition ServiceConfig;
std::unique_ptr<platform::ServiceManager> ServiceProcess;

platform::Event ServiceErrorEncounter;
platform::Event ServiceReloadWaiting;
platform::Event ServiceUnauthorized;

namespace {

std::unique_ptr<platform::Logger>& loggerSlot() {
  static std::unique_ptr<platform::Logger> logger = platform::makeConsoleLogger();
  return logger;
}

std::atomic<std::shared_ptr<const config::Config>>& configSlot() {
  static std::atomic<std::shared_ptr<const config::Config>> slot{
      std::make_shared<const config::Config>()};
  return slot;
}

}  // namespace

platform::ErrorQueue& loggerErrors() {
  // Never destroyed: the drain thread waits on it until the process ends,
  // and destroying a condition variable with a waiter blocks exit.
  static auto* queue = new platform::ErrorQueue(5);
  return *queue;
}

platform::Logger& ServiceLogger() { return *loggerSlot(); }

void setServiceLogger(std::unique_ptr<platform::Logger> logger) {
  loggerSlot() = std::move(logger);
}

std::shared_ptr<const config::Config> AppConfig() { return configSlot().load(); }

void setAppConfig(std::shared_ptr<const config::Config> cfg) { configSlot().store(std::move(cfg)); }

}  // namespace agent
