/*
 * Turns a command word into calls on the service manager and an exit code, and builds the settings
 * and the one Program a service run uses. HandleService creates the process-wide service handle
 * and logger through InitService if there is no handle yet, then gives the word to
 * handleServiceMode, which hands most words to a function of their own. Where the outcome depends
 * on the service's state, that function asks for the status first. The settings start from their
 * defaults, take the shared routine state, and are then adjusted from the environment.
 */
#include "agent/service.h"

#include <cstdlib>
#include <filesystem>

#include "agent/execution.h"
#include "agent/program.h"
#include "agent/service_definition.h"
#include "agent/vars.h"
#include "platform/duration_text.h"
#include "platform/text_form.h"
#include "update/fix_service_install.h"
#include "update/service_control.h"
#include "update/update_command.h"

namespace agent {
namespace {

template <typename... Parts>
void println(std::FILE* out, const Parts&... parts) {
  // The line is built whole and written in one call, then flushed, so a step shows before the
  // manager call that follows it, even when `out` is a pipe.
  const std::string line = platform::consoleLine(parts...) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

namespace {

// Sets `target` from the variable `name` when it holds a duration of at
// least `least`; warns and keeps `target` otherwise.
void durationFromEnvironment(const std::function<const char*(const char*)>& getenv,
                             const char* name, const char* tag, const char* what,
                             std::chrono::nanoseconds least, std::chrono::nanoseconds& target) {
  const char* value = getenv(name);
  // Unset and empty mean the same: keep the present value without a warning.
  if (value == nullptr || *value == '\0') return;
  auto d = platform::parseDuration(value);
  // The bound is inclusive: "0s" passes for the ready delay, whose `least` is 0, but is refused
  // for the health period, whose `least` is 1 ns.
  if (d.ok() && *d >= least) {
    target = *d;
    return;
  }
  // `target` is still untouched here, so the warning shows the value that stays in force.
  ServiceLogger().warningOf(tag, "ignoring ", name, "='", value, "': not a duration such as 1s; ",
                            what, " keeps its ", platform::durationText(target), " delay");
}

}  // namespace

ProgramSettings serviceProgramSettings(const std::function<const char*(const char*)>& getenv,
                                       const RoutineSettings& routines) {
  ProgramSettings settings;
  // The callables refer to the clock that the pointer names, not to `settings`, so they stay valid
  // once `settings` is returned and moved.
  settings.handlers =
      WebSocketNameSpaces(productionExecutions(routines, *settings.clock), routines.command);
  settings.hostIdentity = inventoryHostIdentity;
  // Replaces the default set, so that the targets Program::startRoutines loads are those the
  // metrics execution scrapes. It must not be null: startRoutines dereferences it.
  settings.snmpTargets = routines.metrics.snmp;
  using std::chrono::nanoseconds;
  durationFromEnvironment(getenv, kReadyDelayVariable, "[WEBSOCKET] ", "\"ready\"", nanoseconds(0),
                          settings.readyDelay);
  durationFromEnvironment(getenv, kRestartJitterVariable, "[HEALTH] ", "the restart",
                          nanoseconds(0), settings.restartJitter);
  // Kept to tell afterwards whether the variable changed the period.
  const auto health = settings.healthPeriod;
  durationFromEnvironment(getenv, kHealthPeriodVariable, "[HEALTH] ", "the health check",
                          nanoseconds(1), settings.healthPeriod);
  // A period of 2 s gives a slow one of 6 s; with no change the defaults of 10 s and 30 s stand.
  if (settings.healthPeriod != health) settings.slowHealthPeriod = 3 * settings.healthPeriod;
  return settings;
}

Program& TheProgram(const RoutineSettings& routines) {
  // Built once, at the first call; the `routines` of later calls are ignored. Program can't be
  // copied or moved, so the lambda's return value is constructed directly in the static.
  static Program program = [&] {
    // The routines and the events share the settings' state: one public
    // address found, one set of SNMP targets, one updater hand-over.
    auto settings = serviceProgramSettings(std::getenv, routines);
    // Made before the return statement moves `settings`, since it reads the clock pointer from
    // there.
    auto executions = productionExecutions(routines, *settings.clock);
    return Program(std::move(settings), std::move(executions));
  }();
  return program;
}

platform::Status InitService() {
  auto exe = platform::runningExecutablePath();
  ServiceExecutable = exe.ok() ? *exe : std::string();
  // The order matters from here: the name comes from the executable's path, the definition from
  // the name, and the manager below is created from that definition.
  const std::string name = platform::serviceNameFromPath(ServiceExecutable);
  ServiceConfig = agentServiceDefinition(name);
  // For /opt/x/agent this gives /opt/x, and /opt/x/config.yml as the configuration path.
  ServiceWorkingDir = std::filesystem::path(ServiceExecutable).parent_path().string();
  ServiceConfigPath = ServiceWorkingDir + "/config.yml";

  // TARVELO_INIT_SYSTEM, when set, names the init system here as it does
  // for the updater, so that both speak to the same one.
  auto svc = platform::createServiceManager(update::updaterInitSystem(), ServiceConfig);
  if (!svc)
    return platform::Error("Cannot create the service: " + platform::errorText(svc.error()));
  ServiceProcess = std::move(*svc);

  // The logger and the drain share loggerErrors(); the drain starts last, so a logger that can't
  // be made leaves no drain running.
  auto logger = platform::makeServiceLogger(name, loggerErrors());
  if (!logger) return std::move(logger).error();
  setServiceLogger(std::move(*logger));
  platform::startErrorDrain(loggerErrors());
  return {};
}

namespace {

// One function per command word: each prints its steps on `out` and returns
// the exit code.

// "Starting service", then the outcome; a failure also prints `onError`
// and the name, when given.
int startService(platform::ServiceManager& svc, std::FILE* out,
                 const std::optional<std::string>& onError) {
  const std::string& n = svc.definition().name;
  println(out, "Starting service", n, "...");
  if (auto err = svc.start(); !err.ok()) {
    println(out, err.error());
    // Only a start that follows a fresh install passes `onError`; the other callers print the
    // manager's error alone.
    if (onError) println(out, *onError, n);
    return 1;
  }
  println(out, n, "started succesfully");
  return 0;
}

int stopMode(platform::ServiceManager& svc, std::FILE* out) {
  using platform::ServiceStatus;
  const std::string& n = svc.definition().name;
  switch (svc.status().value) {
    case ServiceStatus::Running:
      if (!svc.stop().ok()) {
        println(out, "Stopping", n, "failed");
        return 1;
      }
      println(out, n, "stopped successfully");
      return 0;
    case ServiceStatus::Stopped:
      // Nothing to stop counts as success, here and for an unknown service, so repeating the
      // command still ends with 0.
      println(out, "Service", n, "already stop, nothing to do.");
      return 0;
    case ServiceStatus::Unknown:
      println(out, "Service", n, "isn't present, nothing to do.");
      println(out, "For installing", n, "please run with '-mode install'");
      return 0;
  }
  // Each case above returns, so this is reached only by a value outside the three listed.
  return 0;
}

int startMode(platform::ServiceManager& svc, std::FILE* out) {
  // Only a running service is left alone. An unknown one is tried too, and a refusal from the
  // manager ends with its error and code 1.
  if (svc.status().value == platform::ServiceStatus::Running) {
    println(out, "Service", svc.definition().name, "already running, nothing to do");
    return 0;
  }
  return startService(svc, out, std::nullopt);
}

int statusMode(platform::ServiceManager& svc, std::FILE* out) {
  using platform::ServiceStatus;
  const std::string& n = svc.definition().name;
  switch (svc.status().value) {
    case ServiceStatus::Running: println(out, "Service '" + n + "' en cours d'execution"); break;
    case ServiceStatus::Stopped: println(out, "Service '" + n + "' stoppé"); break;
    case ServiceStatus::Unknown:
      println(out, "Impossible de récupérer le status du service '" + n + "'");
      break;
  }
  // The code is 0 whatever the status, so a script must read the printed line to tell the states
  // apart.
  return 0;
}

int installMode(platform::ServiceManager& svc, std::FILE* out, const std::string& unitDir) {
  using platform::ServiceStatus;
  const std::string& n = svc.definition().name;
  switch (svc.status().value) {
    case ServiceStatus::Running:
      println(out, n, "already installed and running, nothing to do");
      return 0;
    case ServiceStatus::Stopped:
      println(out, n, "already installed but stopped");
      return startService(svc, out, std::nullopt);
    case ServiceStatus::Unknown:
      println(out, "Service is not installed, installing", n, "...");
      // Unknown is taken as not installed. A failed install returns before the repair and the
      // start.
      if (auto err = svc.install(); !err.ok()) {
        println(out, err.error());
        println(out, "Install", n, "aborted");
        return 1;
      }
      println(out, n, "installed succesfully");
      // The repair rewrites a systemd unit; elsewhere there is none to
      // repair and it could only print an error.
      if (svc.initSystem() == platform::InitSystem::Systemd) {
        // Runs between install and start, so that the unit exists when it is repaired and the
        // start comes after the repair.
        update::FixServiceInstall(n, unitDir);
      }
      return startService(svc, out, "Failed to start");
  }
  return 0;
}

int restartMode(platform::ServiceManager& svc, std::FILE* out) {
  const std::string& n = svc.definition().name;
  println(out, "Restarting service", n, "...");
  // No status is asked for first: what a restart does to a stopped or absent service is left to
  // the manager, and its error gives code 1.
  if (auto err = svc.restart(); !err.ok()) {
    println(out, err.error());
    return 1;
  }
  println(out, n, "restarted successfully");
  return 0;
}

int uninstallMode(platform::ServiceManager& svc, std::FILE* out) {
  const std::string& n = svc.definition().name;
  if (svc.status().value == platform::ServiceStatus::Running) {
    println(out, "Stopping service", n);
    // A failed stop returns before the uninstall, so a service that would not stop keeps its
    // installation.
    if (auto err = svc.stop(); !err.ok()) {
      println(out, err.error());
      return 1;
    }
    println(out, n, "stopped succesfully");
    println(out, "Uninstalling", n, "...");
  } else {
    // An unknown status lands here as well; the result of uninstall below then decides the exit
    // code.
    println(out, n, "already stopped, uninstalling...");
  }
  if (auto err = svc.uninstall(); !err.ok()) {
    println(out, err.error());
    return 1;
  }
  println(out, n, "uninstalled successfully");
  return 0;
}

}  // namespace

std::optional<int> handleServiceMode(const std::string& mode, platform::ServiceManager& svc,
                                     std::FILE* out, const std::function<int()>& update,
                                     const std::string& unitDir) {
  if (mode == "stop") return stopMode(svc, out);
  if (mode == "start") return startMode(svc, out);
  if (mode == "status") return statusMode(svc, out);
  // The updater's own exit code is passed on unchanged.
  if (mode == "update") return update();
  if (mode == "install") return installMode(svc, out, unitDir);
  if (mode == "restart") return restartMode(svc, out);
  if (mode == "version") {
    println(out, kVersion);
    return 0;
  }
  if (mode == "uninstall") return uninstallMode(svc, out);
  // The one word that yields no code. A word matching nothing in this table, the empty one
  // included, prints nothing and ends with 0.
  if (mode == "standalone") return std::nullopt;
  // No option is defined, so the option summary is empty.
  return 0;
}

platform::Result<std::optional<int>> HandleService(const std::string& mode) {
  // A handle that already exists is reused; otherwise a successful InitService has set it, which
  // makes the dereference below valid.
  if (!ServiceProcess) {
    if (auto err = InitService(); !err.ok()) return std::move(err).error();
  }
  // The lambda reads the global paths when it runs, after InitService has set them, and only the
  // "update" word calls it. `unitDir` keeps its default.
  return handleServiceMode(mode, *ServiceProcess, stdout, [] {
    return update::runUpdateCommand(OldExecFromUpdate, ServiceExecutable, agentServiceDefinition,
                                    ServiceLogger());
  });
}

}  // namespace agent
