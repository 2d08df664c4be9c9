#include "platform/service/service_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/fd.h"
#include "platform/service/service_manager_backends.h"
#include "platform/service/stop_signals.h"
#include "platform/strings.h"

namespace platform {
namespace {

bool hasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Status checkDefinition(const ServiceDefinition& def) {
  if (def.name.empty()) return Error("the service name is empty");
  if (hasControlCharacter(def.name)) return Error("the service name holds a control character");
  if (def.name.find('/') != std::string::npos) return Error("the service name holds a \"/\"");
  if (hasControlCharacter(def.displayName) || hasControlCharacter(def.description)) {
    return Error("the service's display name or description holds a control character");
  }
  if (hasControlCharacter(def.executable)) {
    return Error("the service's executable path holds a control character");
  }
  for (const auto& arg : def.arguments) {
    if (hasControlCharacter(arg)) return Error("a service argument holds a control character");
  }
  return {};
}

std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string serviceNameFromPath(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  constexpr std::string_view ext = ".exe";
  if (name.ends_with(ext)) {
    name.resize(name.size() - ext.size());
  }
  return name;
}

Result<std::string> runningExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return syscallError("readlink", "/proc/self/exe");
  if (static_cast<size_t>(n) >= buf.size()) {
    return Error("readlink /proc/self/exe: path too long");
  }
  buf.resize(static_cast<size_t>(n));
  // The kernel marks an executable replaced or removed since it started.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.size() > deleted.size() && buf.ends_with(deleted)) {
    buf.resize(buf.size() - deleted.size());
  }
  return buf;
}

InitSystem detectInitSystem(const ServicePaths& paths) {
  using service_detail::pathExists;
  if (pathExists(paths.systemdRunDir) ||
      trim(readFirstLine(paths.procRoot + "/1/comm")) == "systemd") {
    return InitSystem::Systemd;
  }
  // Upstart's initctl names itself in its version line; other inits that
  // ship an initctl (none common today) do not.
  if (pathExists(paths.initctl)) {
    const auto version = runCombined(paths.initctl, {"--version"});
    if (version.success() && version.output.find("upstart") != std::string::npos) {
      return InitSystem::Upstart;
    }
  }
  if (pathExists(paths.openrcRunDir)) return InitSystem::OpenRC;
  return InitSystem::SysV;
}

Result<std::unique_ptr<ServiceManager>> createServiceManager(ServiceDefinition def,
                                                             const ServicePaths& paths) {
  // Check before detecting, so a bad name is refused without touching the host.
  if (auto bad = checkDefinition(def); !bad.ok()) return bad.error();
  return createServiceManager(detectInitSystem(paths), std::move(def), paths);
}

Result<std::unique_ptr<ServiceManager>> createServiceManager(InitSystem system,
                                                             ServiceDefinition def,
                                                             const ServicePaths& paths) {
  if (def.executable.empty()) {
    auto self = runningExecutablePath();
    if (!self) return self.error();
    def.executable = *self;
  }
  if (auto bad = checkDefinition(def); !bad.ok()) return bad.error();
  switch (system) {
    case InitSystem::Systemd: return service_detail::makeSystemdService(std::move(def), paths);
    case InitSystem::Upstart: return service_detail::makeUpstartService(std::move(def), paths);
    case InitSystem::OpenRC: return service_detail::makeOpenRCService(std::move(def), paths);
    case InitSystem::SysV: break;
  }
  return service_detail::makeSysVService(std::move(def), paths);
}

Status runService(const std::function<Status()>& start, const std::function<Status()>& stop) {
  // Normally main did this already; doing it again here keeps the threads that
  // `start` launches from taking the signal with its default action.
  if (auto err = blockStopSignals(); !err.ok()) return err;
  if (auto err = start(); !err.ok()) return err;
  waitForStopSignal();
  return stop();
}

namespace service_detail {

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

Status writeNewFile(const std::string& path, const std::string& content, unsigned mode) {
  if (pathExists(path)) return Error("Init already exists: " + path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) {
    if (errno == EEXIST) return Error("Init already exists: " + path);
    return syscallError("open", path);
  }
  Status result;
  // The creation mask must not take the read bits the init system needs.
  if (::fchmod(fd.get(), mode) != 0) result = syscallError("chmod", path);
  if (result.ok()) result = writeAll(fd.get(), content, path);
  if (fd.close() != 0 && result.ok()) result = syscallError("close", path);
  if (!result.ok()) ::unlink(path.c_str());
  return result;
}

Status runInitCommand(const std::string& program, const std::vector<std::string>& args) {
  const ProcessOutcome out = runCombined(program, args);
  if (out.success()) return {};
  if (!out.started.ok()) return out.started;
  std::string text(trim(out.output));
  if (text.empty()) {
    text = program;
    for (const auto& a : args) text += " " + a;
    text += ": " + out.failureText();
  }
  return Error(text);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace service_detail
}  // namespace platform
