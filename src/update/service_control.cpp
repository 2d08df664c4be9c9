#include "update/service_control.h"

#include <cstdlib>
#include <string_view>

#include "platform/host/process.h"

namespace update {
namespace {

// Systemd keeps its own commands: their output goes to the updater's log
// entry as it is, and they do not depend on how the unit was written.
std::pair<std::string, platform::Status> systemctl(const std::string& verb,
                                                   const std::string& name) {
  platform::ProcessOutcome out = platform::runCombined("systemctl", {verb, name + ".service"});
  platform::Status err;
  if (!out.success()) err = platform::Error(out.failureText());
  return {std::move(out.output), std::move(err)};
}

enum class Verb { Stop, Start };

// The other init systems through the same manager `install` registered the
// service with, so the updater finds the job or script where it was put.
std::pair<std::string, platform::Status> throughManager(platform::InitSystem system, Verb verb,
                                                        const platform::ServiceDefinition& service,
                                                        const platform::ServicePaths& paths) {
  auto manager = platform::createServiceManager(system, service, paths);
  if (!manager) return {std::string(), std::move(manager).error()};
  return {std::string(), verb == Verb::Stop ? (*manager)->stop() : (*manager)->start()};
}

std::pair<std::string, platform::Status> control(Verb verb,
                                                 const platform::ServiceDefinition& service,
                                                 const platform::ServicePaths& paths) {
  const platform::InitSystem system = updaterInitSystem(paths);
  if (system == platform::InitSystem::Systemd) {
    return systemctl(verb == Verb::Stop ? "stop" : "start", service.name);
  }
  return throughManager(system, verb, service, paths);
}

}  // namespace

platform::InitSystem updaterInitSystem(const platform::ServicePaths& paths) {
  if (const char* named = std::getenv(kInitSystemVariable)) {
    const std::string_view value(named);
    if (value == "systemd") return platform::InitSystem::Systemd;
    if (value == "upstart") return platform::InitSystem::Upstart;
    if (value == "openrc") return platform::InitSystem::OpenRC;
    if (value == "sysv") return platform::InitSystem::SysV;
  }
  return platform::detectInitSystem(paths);
}

std::pair<std::string, platform::Status> StopService(const platform::ServiceDefinition& service,
                                                     const platform::ServicePaths& paths) {
  return control(Verb::Stop, service, paths);
}

std::pair<std::string, platform::Status> StartService(const platform::ServiceDefinition& service,
                                                      const platform::ServicePaths& paths) {
  return control(Verb::Start, service, paths);
}

}  // namespace update
