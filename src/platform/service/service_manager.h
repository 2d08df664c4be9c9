#pragma once
// The host's service manager: registers the agent with the init system
// (systemd, Upstart, OpenRC or System V init, detected in that order), asks
// for its status, starts, stops and restarts it, and runs the service's body
// until the init system asks it to stop.
//
// Every directory and file the managers touch is a field of ServicePaths with
// the real location as default, so tests work in a temp dir; the init
// system's programs (systemctl, initctl, rc-service, ...) are found through
// PATH. A ServiceManager keeps no state between calls and may be used from
// any one thread at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace platform {

enum class ServiceStatus { Running, Stopped, Unknown };

// What status reports: the value, and why it is Unknown when it is.
struct ServiceStatusReport {
  ServiceStatus value = ServiceStatus::Unknown;
  Status error;
};

// Options a service definition may carry for other platforms' managers. The
// Linux managers read none of them; they are kept so the definition is
// complete wherever it is shown or compared.
using ServiceOptionValue = std::variant<bool, std::int64_t, std::string>;
using ServiceOptions = std::map<std::string, ServiceOptionValue>;

struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  std::vector<std::string> arguments{"standalone"};
  // Empty: the path of the running executable.
  std::string executable;
  ServiceOptions options;
};

// The service name the agent uses for an executable path: the last piece
// after "/", less a final ".exe" when that piece is at least four characters
// long ("agent.exe" -> "agent", ".exe" -> "", "exe" -> "exe").
std::string serviceNameFromPath(const std::string& path);

// The absolute path of the running executable.
Result<std::string> runningExecutablePath();

struct ServicePaths {
  std::string systemdUnitDir = "/etc/systemd/system";
  // Present when systemd is the running init system.
  std::string systemdRunDir = "/run/systemd/system";
  // Root of the process table; "<procRoot>/1/comm" names process 1.
  std::string procRoot = "/proc";
  std::string initctl = "/sbin/initctl";
  std::string upstartJobDir = "/etc/init";
  // Present when OpenRC manages the running system.
  std::string openrcRunDir = "/run/openrc";
  std::string initScriptDir = "/etc/init.d";
  // Where the System V script keeps the service's PID file.
  std::string pidDir = "/run";
};

enum class InitSystem { Systemd, Upstart, OpenRC, SysV };

// The first that matches of systemd, Upstart, OpenRC; System V otherwise.
InitSystem detectInitSystem(const ServicePaths& paths = {});

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  virtual InitSystem initSystem() const = 0;
  virtual ServiceStatusReport status() = 0;
  // Registers and enables the service; fails when it is registered already.
  virtual Status install() = 0;
  // Disables the service and removes its registration.
  virtual Status uninstall() = 0;
  // Each returns once the init system has done it; a failure carries the
  // init system's own text.
  virtual Status start() = 0;
  virtual Status stop() = 0;
  virtual Status restart() = 0;

  const ServiceDefinition& definition() const { return def_; }

 protected:
  explicit ServiceManager(ServiceDefinition def) : def_(std::move(def)) {}
  ServiceDefinition def_;
};

// A manager for the detected init system. Fails for an empty name, a name
// holding "/", and for any control character in the name, the texts, the
// executable path or the arguments: each of them ends up on a line of a unit
// or script file, where a newline would add lines of its own.
Result<std::unique_ptr<ServiceManager>> createServiceManager(ServiceDefinition def,
                                                             const ServicePaths& paths = {});
// The same for a given init system.
Result<std::unique_ptr<ServiceManager>> createServiceManager(InitSystem system,
                                                             ServiceDefinition def,
                                                             const ServicePaths& paths = {});

// The service's body: blocks SIGTERM and SIGINT in the calling thread (so
// threads that `start` launches inherit the mask), calls `start`, waits for
// SIGTERM or SIGINT, calls `stop` and returns its result. When `start` fails
// its error is returned at once. Call it on the main thread, after
// blockStopSignals() (platform/service/stop_signals.h) ran before any thread started.
Status runService(const std::function<Status()>& start, const std::function<Status()>& stop);

}  // namespace platform
