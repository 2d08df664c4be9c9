#include "agent/startup.h"

#include <cstdio>
#include <cstdlib>

#include "agent/execution.h"
#include "agent/flags.h"
#include "agent/process_end.h"
#include "agent/program.h"
#include "agent/service.h"
#include "agent/vars.h"
#include "config/config.h"
#include "events/command.h"
#include "platform/duration_text.h"
#include "platform/host/core_dumps.h"
#include "platform/host/memory_use.h"
#include "platform/net/tls_context.h"
#include "platform/service/stop_signals.h"
#include "platform/text_form.h"

namespace agent {
namespace {

[[noreturn]] void failWith(const std::string& line) {
  std::printf("%s\n", line.c_str());
  endProcess(1);
}

}  // namespace

std::optional<std::string> applyTaskTimeout(const char* value, events::CommandLimits& limits) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  auto d = platform::parseDuration(value);
  if (!d.ok() || d->count() <= 0) {
    return platform::logText("[WEBSOCKET] ignoring ", kTaskTimeoutVariable, "='", value,
                             "': not a positive duration such as 15m or 1h; tasks keep their ",
                             platform::durationText(limits.timeout), " limit");
  }
  limits.timeout = *d;
  return std::nullopt;
}

std::string debugBanner(const std::string& name, const std::string& description,
                        const std::string& runMode, const config::Config& cfg) {
  return platform::logText("=== DEBUG MODE : ON ===\n", "AppName : ", name, "\n",
                           "AppDescription : ", description, "\n", "AppVersion : ", kVersion, "\n",
                           "RunMode : ", runMode, "\n", "Token : ", platform::maskToken(cfg.Token),
                           "\n", "AutoUpdate : ", cfg.AutoUpdateDisabled ? "false" : "true", "\n",
                           "==========================");
}

int runAgent(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the mask and the stop
  // signals are only ever taken by the service's run operation.
  // It fails only on a broken C library; running on would let a stop signal
  // kill the process in the middle of a write.
  if (auto st = platform::blockStopSignals(); !st.ok()) failWith(st->message);
  platform::useOneMallocArena();
  // Before anything uses OpenSSL: the host's openssl.cnf is not the agent's.
  platform::initTlsLibrary();

  auto [mode, path] = flagsParse(argc, argv);
  RunMode = mode;
  OldExecFromUpdate = path;

  // Its error is the whole console line ("Cannot create the service: ..." or
  // the logger's own text).
  if (auto err = InitService(); !err.ok()) failWith(err->message);

  auto cfg = std::make_shared<config::Config>();
  if (auto err = cfg->ReadLocal(ServiceConfigPath); !err.ok()) {
    // A person at the console needs the system's reason as well.
    failWith(platform::consoleLine("reading configuration file 'config.yml' error :",
                                   platform::errorText(err.error())));
  }
  setAppConfig(cfg);
  // The token is in memory from here on. A failure leaves the process as the
  // system made it, which is no reason not to run.
  if (auto st = platform::disableCoreDumps(); !st.ok()) {
    ServiceLogger().warning(st.error().message + ": " + st.error().cause);
  }

  if (ServiceLogger().debugOn()) {
    ServiceLogger().info(debugBanner(ServiceConfig.name, ServiceConfig.description, RunMode, *cfg));
  }
  RoutineSettings routines;
  if (auto warning = applyTaskTimeout(std::getenv(kTaskTimeoutVariable), routines.command)) {
    ServiceLogger().warning(*warning);
  }
  auto handled = HandleService(RunMode);
  if (!handled) failWith(handled.error().message);
  if (*handled) endProcess(**handled);

  Program& program = TheProgram(routines);
  // The run ends at a stop signal, which is also how the monitor asks for
  // the end (requestEnd); the code is that of the first cause, 0 for a stop.
  auto stop = [&] {
    recordEndCode(0);
    return program.Stop();
  };
  if (auto err = platform::runService([&] { return program.Start(); }, stop); !err.ok()) {
    ServiceLogger().error(err->message);
  }
  return endCode(0);
}

}  // namespace agent
