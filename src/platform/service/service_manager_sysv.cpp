// The System V form: an LSB init script in /etc/init.d that starts the
// service in the background and tracks it through a PID file, enabled with
// update-rc.d (Debian family) or chkconfig (Red Hat family).

#include <unistd.h>

#include "platform/service/service_manager_backends.h"
#include "platform/strings.h"

namespace platform::service_detail {
namespace {

class SysVService final : public ServiceManager {
 public:
  SysVService(ServiceDefinition def, const ServicePaths& paths)
      : ServiceManager(std::move(def)),
        scriptPath_(paths.initScriptDir + "/" + def_.name),
        pidFile_(paths.pidDir + "/" + def_.name + ".pid") {}

  InitSystem initSystem() const override { return InitSystem::SysV; }

  ServiceStatusReport status() override {
    if (!pathExists(scriptPath_)) return {ServiceStatus::Unknown, Error(kNotInstalled)};
    const ProcessOutcome out = runCombined(scriptPath_, {"status"});
    if (out.success()) return {ServiceStatus::Running, {}};
    // LSB: status exits with 3 when the program is not running.
    if (out.started.ok() && out.signal == 0 && out.exitStatus == 3) {
      return {ServiceStatus::Stopped, {}};
    }
    std::string why(trim(out.output));
    if (why.empty()) why = scriptPath_ + " status: " + out.failureText();
    return {ServiceStatus::Unknown, Error(why)};
  }

  Status install() override {
    if (auto err = writeNewFile(scriptPath_, sysvScriptText(def_, pidFile_), 0755); !err.ok())
      return err;
    if (auto err = enable(); !err.ok()) {
      ::unlink(scriptPath_.c_str());
      return err;
    }
    return {};
  }

  Status uninstall() override {
    Status disabled;
    if (lookPath("update-rc.d")) {
      disabled = runInitCommand("update-rc.d", {"-f", def_.name, "remove"});
    } else if (lookPath("chkconfig")) {
      disabled = runInitCommand("chkconfig", {"--del", def_.name});
    }
    if (::unlink(scriptPath_.c_str()) != 0 && disabled.ok())
      return syscallError("remove", scriptPath_);
    return disabled;
  }

  Status start() override { return runInitCommand(scriptPath_, {"start"}); }
  Status stop() override { return runInitCommand(scriptPath_, {"stop"}); }
  Status restart() override { return runInitCommand(scriptPath_, {"restart"}); }

 private:
  Status enable() {
    if (lookPath("update-rc.d")) return runInitCommand("update-rc.d", {def_.name, "defaults"});
    if (lookPath("chkconfig")) return runInitCommand("chkconfig", {"--add", def_.name});
    return Error("cannot enable " + def_.name + ": neither update-rc.d nor chkconfig is installed");
  }

  std::string scriptPath_;
  std::string pidFile_;
};

}  // namespace

std::string sysvScriptText(const ServiceDefinition& def, const std::string& pidFile) {
  std::string command = shellQuote(def.executable);
  for (const auto& arg : def.arguments) command += " " + shellQuote(arg);
  return "#!/bin/sh\n"
         "### BEGIN INIT INFO\n"
         "# Provides:          " +
         def.name +
         "\n"
         "# Required-Start:    $local_fs $network $syslog\n"
         "# Required-Stop:     $local_fs $network $syslog\n"
         "# Default-Start:     2 3 4 5\n"
         "# Default-Stop:      0 1 6\n"
         "# Short-Description: " +
         def.displayName +
         "\n"
         "# Description:       " +
         def.description +
         "\n"
         "### END INIT INFO\n"
         "\n"
         "name=" +
         shellQuote(def.name) +
         "\n"
         "pid_file=" +
         shellQuote(pidFile) +
         "\n"
         "\n"
         "is_running() {\n"
         "\t[ -f \"$pid_file\" ] && kill -0 \"$(cat \"$pid_file\")\" 2>/dev/null\n"
         "}\n"
         "\n"
         "case \"$1\" in\n"
         "start)\n"
         "\tif is_running; then\n"
         "\t\techo \"$name is already running\"\n"
         "\t\texit 0\n"
         "\tfi\n"
         "\techo \"Starting $name\"\n"
         "\t" +
         command +
         " </dev/null >/dev/null 2>&1 &\n"
         "\techo $! >\"$pid_file\"\n"
         "\t;;\n"
         "stop)\n"
         "\tif is_running; then\n"
         "\t\techo \"Stopping $name\"\n"
         "\t\tkill \"$(cat \"$pid_file\")\"\n"
         "\t\ti=0\n"
         "\t\t# About 30 seconds, in tenths where sleep takes fractions.\n"
         "\t\twhile is_running && [ $i -lt 300 ]; do\n"
         "\t\t\tsleep 0.1 2>/dev/null || { sleep 1; i=$((i + 9)); }\n"
         "\t\t\ti=$((i + 1))\n"
         "\t\tdone\n"
         "\t\tif is_running; then\n"
         "\t\t\techo \"$name did not stop\"\n"
         "\t\t\texit 1\n"
         "\t\tfi\n"
         "\telse\n"
         "\t\techo \"$name is not running\"\n"
         "\tfi\n"
         "\trm -f \"$pid_file\"\n"
         "\t;;\n"
         "restart)\n"
         "\t\"$0\" stop && \"$0\" start\n"
         "\t;;\n"
         "status)\n"
         "\tif is_running; then\n"
         "\t\techo \"$name is running\"\n"
         "\telse\n"
         "\t\techo \"$name is stopped\"\n"
         "\t\texit 3\n"
         "\tfi\n"
         "\t;;\n"
         "*)\n"
         "\techo \"Usage: $0 {start|stop|restart|status}\"\n"
         "\texit 2\n"
         "\t;;\n"
         "esac\n"
         "exit $?\n";
}

std::unique_ptr<ServiceManager> makeSysVService(ServiceDefinition def, const ServicePaths& paths) {
  return std::make_unique<SysVService>(std::move(def), paths);
}

}  // namespace platform::service_detail
