// The systemd form: a unit file in the unit directory, driven by systemctl.

#include <unistd.h>

#include "platform/service/service_manager_backends.h"
#include "platform/strings.h"

namespace platform::service_detail {
namespace {

// systemd splits ExecStart= and reads ConditionFileIsExecutable= at spaces,
// so a space in the path is written as the C escape systemd decodes.
std::string escapedPath(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out += c;
    }
  }
  return out;
}

std::string quotedArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

class SystemdService final : public ServiceManager {
 public:
  SystemdService(ServiceDefinition def, const ServicePaths& paths)
      : ServiceManager(std::move(def)),
        unit_(def_.name + ".service"),
        unitPath_(paths.systemdUnitDir + "/" + unit_) {}

  InitSystem initSystem() const override { return InitSystem::Systemd; }

  ServiceStatusReport status() override {
    const ProcessOutcome active = runCombined("systemctl", {"is-active", unit_});
    const std::string& out = active.output;
    if (out.starts_with("active") || out.starts_with("activating")) {
      return {ServiceStatus::Running, {}};
    }
    if (out.starts_with("inactive")) {
      // is-active says "inactive" for units it has never heard of too; the
      // list of unit files tells an installed, stopped unit from a missing one.
      const ProcessOutcome listed =
          runCombined("systemctl", {"list-unit-files", "-t", "service", unit_});
      if (listed.output.find(def_.name) != std::string::npos) {
        return {ServiceStatus::Stopped, {}};
      }
      return {ServiceStatus::Unknown, Error(kNotInstalled)};
    }
    if (out.starts_with("failed")) {
      return {ServiceStatus::Unknown, Error("service in failed state")};
    }
    if (!active.success() && trim(out).empty()) {
      return {ServiceStatus::Unknown,
              Error("systemctl is-active " + unit_ + ": " + active.failureText())};
    }
    return {ServiceStatus::Unknown, Error("unexpected answer of systemctl is-active " + unit_ +
                                          ": " + std::string(trim(out)))};
  }

  Status install() override {
    if (auto err = writeNewFile(unitPath_, systemdUnitText(def_), 0644); !err.ok()) return err;
    if (auto err = runInitCommand("systemctl", {"enable", unit_}); !err.ok()) return err;
    return runInitCommand("systemctl", {"daemon-reload"});
  }

  Status uninstall() override {
    Status disabled = runInitCommand("systemctl", {"disable", unit_});
    // The file goes even when disabling failed (for instance a unit systemd
    // never loaded): uninstall means it should not be there any more.
    if (::unlink(unitPath_.c_str()) != 0 && disabled.ok()) return syscallError("remove", unitPath_);
    return disabled;
  }

  Status start() override { return runInitCommand("systemctl", {"start", unit_}); }
  Status stop() override { return runInitCommand("systemctl", {"stop", unit_}); }
  Status restart() override { return runInitCommand("systemctl", {"restart", unit_}); }

 private:
  std::string unit_;
  std::string unitPath_;
};

}  // namespace

// Empty lines stand where optional settings (root and working directory,
// user, reload signal, PID file, log output, open-file limit, success exit
// status) would go, so a unit's lines keep their places whatever is set.
// KillMode=process lets a process started by the service (the updater of a
// self-update) outlive the stop of the service it replaces.
std::string systemdUnitText(const ServiceDefinition& def) {
  const std::string path = escapedPath(def.executable);
  std::string exec = "ExecStart=" + path;
  for (const auto& arg : def.arguments) exec += " " + quotedArgument(arg);

  const std::string lines[] = {
      "[Unit]",
      "Description=" + def.description,
      "ConditionFileIsExecutable=" + path,
      "",
      "",
      "[Service]",
      "StartLimitInterval=5",
      "StartLimitBurst=10",
      exec,
      "",
      "KillMode=process",
      "",
      "",
      "",
      "",
      "",
      "Restart=always",
      "",
      "RestartSec=120",
      "EnvironmentFile=-/etc/sysconfig/" + def.name,
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::unique_ptr<ServiceManager> makeSystemdService(ServiceDefinition def,
                                                   const ServicePaths& paths) {
  return std::make_unique<SystemdService>(std::move(def), paths);
}

}  // namespace platform::service_detail
