#pragma once
// Process-wide state of the agent. The start-up sets the texts, the service
// definition, the handle and the logger on the main thread before any other
// thread starts; after that they are only read. AppConfig is replaced whole
// (readers keep the snapshot they took), never edited under a reader.

#include <memory>
#include <string>
#include <string_view>

#include "platform/service/logger.h"
#include "platform/service/service_logger.h"
#include "platform/service/service_manager.h"
#include "platform/sync_events.h"

namespace config {
struct Config;
}

namespace agent {

// Defined in vars.cpp and read from there at run time, never folded into the
// code that uses it: the text is then in the executable exactly once, where a
// release tool (or a test making a "newer" copy) can find and change it.
extern const char kVersion[];

extern std::string RunMode;
extern std::string OldExecFromUpdate;

extern std::string ServiceExecutable;
extern std::string ServiceWorkingDir;
extern std::string ServiceConfigPath;
extern platform::ServiceDefinition ServiceConfig;
extern std::unique_ptr<platform::ServiceManager> ServiceProcess;

// The three events the health monitor waits for.
extern platform::Event ServiceErrorEncounter;
extern platform::Event ServiceReloadWaiting;
extern platform::Event ServiceUnauthorized;

// The logger's own errors, drained to standard output.
platform::ErrorQueue& loggerErrors();

// The service's logger: the console form until InitService installs the
// right one. Safe from any thread once start-up is over.
platform::Logger& ServiceLogger();
void setServiceLogger(std::unique_ptr<platform::Logger> logger);

// With debug on, the entry "[DEBUG] " tag "cause: " and the error's cause,
// written right after the entry that showed the error's message; nothing
// when the error has no cause. The message alone is what the entries
// promise; the cause ("Permission denied", a program's output) is what
// someone debugging needs.
void logErrorCause(std::string_view tag, const platform::Error& error);

// A snapshot of the configuration; never null (an empty record at start).
// Publishing a record also tells the logger its token and URL passwords.
std::shared_ptr<const config::Config> AppConfig();
void setAppConfig(std::shared_ptr<const config::Config> cfg);

}  // namespace agent
