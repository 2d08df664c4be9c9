// The OpenRC form: a service script in /etc/init.d run by openrc-run, added
// to the default runlevel with rc-update and driven by rc-service.

#include <unistd.h>

#include "platform/service/service_manager_backends.h"
#include "platform/strings.h"

namespace platform::service_detail {
namespace {

class OpenRCService final : public ServiceManager {
 public:
  OpenRCService(ServiceDefinition def, const ServicePaths& paths)
      : ServiceManager(std::move(def)),
        scriptPath_(paths.initScriptDir + "/" + def_.name),
        pidFile_(paths.pidDir + "/" + def_.name + ".pid") {}

  InitSystem initSystem() const override { return InitSystem::OpenRC; }

  ServiceStatusReport status() override {
    if (!pathExists(scriptPath_)) return {ServiceStatus::Unknown, Error(kNotInstalled)};
    const ProcessOutcome out = runCombined("rc-service", {def_.name, "status"});
    if (out.success()) return {ServiceStatus::Running, {}};
    // openrc-run's status exits with 3 for a stopped service.
    if (out.started.ok() && out.signal == 0 && out.exitStatus == 3) {
      return {ServiceStatus::Stopped, {}};
    }
    std::string why(trim(out.output));
    if (why.empty()) why = "rc-service " + def_.name + " status: " + out.failureText();
    return {ServiceStatus::Unknown, Error(why)};
  }

  Status install() override {
    if (auto err = writeNewFile(scriptPath_, openrcScriptText(def_, pidFile_), 0755); !err.ok())
      return err;
    if (auto err = runInitCommand("rc-update", {"add", def_.name, "default"}); !err.ok()) {
      ::unlink(scriptPath_.c_str());
      return err;
    }
    return {};
  }

  Status uninstall() override {
    Status removed = runInitCommand("rc-update", {"del", def_.name, "default"});
    if (::unlink(scriptPath_.c_str()) != 0 && removed.ok())
      return syscallError("remove", scriptPath_);
    return removed;
  }

  Status start() override { return runInitCommand("rc-service", {def_.name, "start"}); }
  Status stop() override { return runInitCommand("rc-service", {def_.name, "stop"}); }
  Status restart() override { return runInitCommand("rc-service", {def_.name, "restart"}); }

 private:
  std::string scriptPath_;
  std::string pidFile_;
};

}  // namespace

// start and stop are written out rather than left to openrc-run's defaults,
// which pass `command` through eval and would split a path with spaces.
std::string openrcScriptText(const ServiceDefinition& def, const std::string& pidFile) {
  std::string args;
  for (const auto& arg : def.arguments) args += " " + shellQuote(arg);
  const std::string exec = shellQuote(def.executable);
  return "#!/sbin/openrc-run\n"
         "\n"
         "name=" +
         shellQuote(def.name) +
         "\n"
         "description=" +
         shellQuote(def.description) +
         "\n"
         "pidfile=" +
         shellQuote(pidFile) +
         "\n"
         "\n"
         "depend() {\n"
         "\tneed localmount\n"
         "\tafter net\n"
         "}\n"
         "\n"
         "start() {\n"
         "\tebegin \"Starting ${name}\"\n"
         "\tstart-stop-daemon --start --background --make-pidfile --pidfile \"${pidfile}\" \\\n"
         "\t\t--exec " +
         exec + " --" + args +
         "\n"
         "\teend $?\n"
         "}\n"
         "\n"
         "stop() {\n"
         "\tebegin \"Stopping ${name}\"\n"
         "\tstart-stop-daemon --stop --pidfile \"${pidfile}\" --retry TERM/30/KILL/5\n"
         "\teend $?\n"
         "}\n";
}

std::unique_ptr<ServiceManager> makeOpenRCService(ServiceDefinition def,
                                                  const ServicePaths& paths) {
  return std::make_unique<OpenRCService>(std::move(def), paths);
}

}  // namespace platform::service_detail
