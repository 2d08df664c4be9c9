#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct Spawned {
  pid_t pid = -1;
  std::optional<Error> error;
};

// posix_spawn rather than fork: nothing runs in the child between the fork
// and the exec, which keeps it safe in a threaded process.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, int outFd,
              const std::string& workDir, bool newSession) {
  auto path = lookPath(program);
  if (!path) return {-1, path.error()};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent blocks SIGTERM/SIGINT in its threads to take them in one place;
  // the child must start with a clean mask and default handlers.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  auto argv = argvOf(program, args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return {-1, Error("fork/exec " + *path + ": " + std::strerror(rc))};
  }
  return {pid, std::nullopt};
}

void waitInto(pid_t pid, ProcessOutcome& out) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.startError = Error(std::string("wait: ") + std::strerror(errno));
      return;
    }
  }
  if (WIFEXITED(status)) {
    out.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.coreDumped = WCOREDUMP(status);
  }
}

}  // namespace

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

std::string ProcessOutcome::failureText() const {
  if (startError) return startError->message;
  if (signal != 0) return "signal: " + signalName(signal) + (coreDumped ? " (core dumped)" : "");
  if (exitStatus != 0) return "exit status " + std::to_string(exitStatus);
  return {};
}

Result<std::string> lookPath(const std::string& program) {
  const std::string notFound = "exec: \"" + program + "\": executable file not found in $PATH";
  if (program.empty()) return Error(notFound);
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return Error("exec: \"" + program + "\": " + std::strerror(errno == 0 ? ENOENT : errno));
  }
  const char* env = std::getenv("PATH");
  const std::string pathVar = env ? env : "";
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string::npos) end = pathVar.size();
    std::string dir = pathVar.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Error(notFound);
}

ProcessOutcome runCombined(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir) {
  ProcessOutcome out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.startError = syscallError("pipe for", program);
    return out;
  }
  Spawned child = spawn(program, args, fds[1], workDir, false);
  ::close(fds[1]);
  if (child.error) {
    ::close(fds[0]);
    out.startError = child.error;
    return out;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  waitInto(child.pid, out);
  return out;
}

Status runQuiet(const std::string& program, const std::vector<std::string>& args) {
  ProcessOutcome out = runCombined(program, args);
  if (out.success()) return std::nullopt;
  std::string text = out.failureText();
  if (!out.output.empty()) text += ": " + out.output;
  return Error(text);
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  Spawned child = spawn(program, args, -1, {}, true);
  if (child.error) return child.error;
  return std::nullopt;
}

}  // namespace platform
