#include "agent/vars.h"

#include "config/config.h"
#include "platform/guarded.h"
#include "platform/log_secrets.h"

namespace agent {

const char kVersion[] = "v1.6.1";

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

// A mutex held only to copy or swap the pointer. Not
// std::atomic<std::shared_ptr>: libstdc++ 12's load() releases its internal
// lock with relaxed order, so a load and a later store race on the stored
// pointer, and ThreadSanitizer rightly reports it.
using ConfigSlot = platform::Guarded<std::shared_ptr<const config::Config>>;

ConfigSlot& configSlot() {
  static ConfigSlot slot(std::make_shared<const config::Config>());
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
  logger->setDebug(loggerSlot()->debugOn());
  loggerSlot() = std::move(logger);
}

void logErrorCause(std::string_view tag, const platform::Error& error) {
  if (error.cause.empty()) return;
  ServiceLogger().debugOf(tag, "cause: ", error.cause);
}

std::shared_ptr<const config::Config> AppConfig() { return configSlot().get(); }

void setAppConfig(std::shared_ptr<const config::Config> cfg) {
  // The logger hides the secrets of the record about to be published, so no
  // entry written while it is in use can show them.
  platform::setLogSecrets(platform::SecretKind::Token, platform::tokenSecrets(cfg->Token));
  auto passwords = platform::urlPasswordSecrets(cfg->URL.Metrics);
  for (auto& p : platform::urlPasswordSecrets(cfg->URL.API)) passwords.push_back(std::move(p));
  platform::setLogSecrets(platform::SecretKind::UrlPassword, std::move(passwords));
  // The debug entries follow the record's Debug from here on.
  ServiceLogger().setDebug(cfg->Debug);
  // The old record, when this was its last holder, is freed outside the lock.
  configSlot().set(std::move(cfg));
}

}  // namespace agent
