#include "platform/host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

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

// The groups to end with the agent, by their leader's pid. A leader stays
// listed until it is reaped, and it is reaped under this lock, so a pid
// killed here is never one the kernel has already given to another process.
struct LiveGroups {
  std::mutex mutex;
  std::set<pid_t> leaders;
};

LiveGroups& liveGroups() {
  static LiveGroups groups;
  return groups;
}

// posix_spawn rather than fork: nothing runs in the child between the fork
// and the exec, which keeps it safe in a threaded process.
enum class Grouping { inherit, ownGroup, ownSession };

// The child's pid, or why it could not be started.
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, int outFd,
                    const std::string& workDir, Grouping grouping) {
  auto path = lookPath(program);
  if (!path) return path.error();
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
  // Nothing of ours but 0, 1 and 2 reaches the child: sockets opened by
  // libraries without close-on-exec (or on another thread right now) would
  // otherwise keep the event channel or an API connection alive inside a
  // task's daemon, and let it write onto them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
  if (grouping == Grouping::ownSession) flags |= POSIX_SPAWN_SETSID;
  if (grouping == Grouping::ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  auto argv = argvOf(program, args);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("fork/exec " + *path + ": " + std::strerror(rc));
  return pid;
}

void decodeStatus(int status, ProcessOutcome& out) {
  if (WIFEXITED(status)) {
    out.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
    out.coreDumped = WCOREDUMP(status);
  }
}

// One child from its start to its end: the state collect() works on, and
// its steps. The end of the child is seen through a pidfd, so output that a
// background process keeps open cannot hold the answer back past the grace
// period, and no polling is needed.
class ChildWatch {
 public:
  ChildWatch(pid_t pid, int outFd, const RunLimits& limits, ProcessOutcome& out)
      : pid_(pid),
        outFd_(outFd),
        limits_(limits),
        out_(out),
        limited_(limits.timeout.count() > 0),
        killAt_(Clock::now() + limits.timeout),
        pidFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        listed_(limits.ownProcessGroup && limits.endWithAgent) {
    if (listed_) {
      std::lock_guard lock(liveGroups().mutex);
      liveGroups().leaders.insert(pid_);
    }
  }
  ~ChildWatch() {
    if (pidFd_ >= 0) ::close(pidFd_);
  }
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Until the child has ended and its output is closed or its grace is over.
  void run() {
    while (!ended_ || (outputOpen_ && Clock::now() < *readUntil_)) {
      const auto now = Clock::now();
      killWhenDue(now);
      const Polled polled = poll(pollWait(now));
      if (polled.failed) {
        giveUp();
        break;
      }
      if (polled.outputReady) readOutput();
      reapWhenEnded(polled.childEnded);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Polled {
    bool failed = false;  // poll itself failed (not interrupted)
    bool outputReady = false;
    bool childEnded = false;  // its pidfd is readable
  };

  void killWhenDue(Clock::time_point now) {
    if (!ended_ && limited_ && !out_.timedOut && now >= killAt_) {
      out_.timedOut = true;
      killChild();
    }
  }

  // Until the next deadline: the end of the grace once the child has ended,
  // else its time limit. Without a pidfd (an old kernel), the child's end is
  // checked every 10 ms.
  int pollWait(Clock::time_point now) const {
    std::chrono::nanoseconds wait = std::chrono::hours(1);
    if (ended_)
      wait = *readUntil_ - now;
    else if (limited_ && !out_.timedOut)
      wait = killAt_ - now;
    if (!ended_ && pidFd_ < 0)
      wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(10));
    return static_cast<int>(std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 0, 3600000));
  }

  Polled poll(int waitMs) const {
    pollfd pfds[2];
    nfds_t n = 0;
    if (outputOpen_) pfds[n++] = {outFd_, POLLIN, 0};
    const int pidIndex = (!ended_ && pidFd_ >= 0) ? static_cast<int>(n) : -1;
    if (pidIndex >= 0) pfds[n++] = {pidFd_, POLLIN, 0};
    const int rc = n > 0 ? ::poll(pfds, n, waitMs) : ::poll(nullptr, 0, waitMs);
    Polled polled;
    polled.failed = rc < 0 && errno != EINTR;
    if (rc > 0) {
      polled.outputReady = outputOpen_ && (pfds[0].revents & (POLLIN | POLLHUP | POLLERR));
      polled.childEnded = pidIndex >= 0 && pfds[pidIndex].revents != 0;
    }
    return polled;
  }

  // Without poll the output and the deadline can no longer be watched: end
  // the program (and its group) now rather than leave it running unreaped,
  // then reap it, which cannot block once it is killed.
  void giveUp() {
    if (ended_) return;
    killChild();
    reap(0);
  }

  // Keeps what fits under the output limit and counts the rest.
  void readOutput() {
    char buf[65536];
    const ssize_t got = ::read(outFd_, buf, sizeof buf);
    if (got > 0) {
      const size_t take =
          limits_.outputLimit == 0
              ? static_cast<size_t>(got)
              : std::min(static_cast<size_t>(got),
                         limits_.outputLimit - std::min(limits_.outputLimit, out_.output.size()));
      out_.output.append(buf, take);
      out_.droppedBytes += static_cast<size_t>(got) - take;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      outputOpen_ = false;
    }
  }

  void reapWhenEnded(bool pidFdReady) {
    if (ended_) return;
    if (pidFd_ >= 0) {
      if (pidFdReady) reap(0);
    } else {
      reap(WNOHANG);
    }
    // The output closed, so the child is about to end (or closed it on
    // purpose): waiting for it is all that is left.
    if (!ended_ && !outputOpen_ && !limited_) reap(0);
  }

  void reap(int flags) {
    int status = 0;
    pid_t got;
    std::unique_lock<std::mutex> lock;
    if (listed_) {
      // Waited for without reaping first, so the lock is only held for a
      // wait that returns at once.
      if ((flags & WNOHANG) == 0) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
      }
      lock = std::unique_lock(liveGroups().mutex);
    }
    do {
      got = ::waitpid(pid_, &status, flags);
    } while (got < 0 && errno == EINTR);
    if (listed_ && got != 0) liveGroups().leaders.erase(pid_);
    if (got == pid_) {
      decodeStatus(status, out_);
      ended_ = true;
      readUntil_ = Clock::now() + limits_.afterExitGrace;
    } else if (got < 0) {
      out_.started = syscallError("wait for", std::to_string(pid_));
      ended_ = true;
      readUntil_ = Clock::now();
    }
  }

  void killChild() {
    if (limits_.ownProcessGroup) {
      ::kill(-pid_, SIGKILL);
    } else {
      ::kill(pid_, SIGKILL);
    }
  }

  const pid_t pid_;
  const int outFd_;
  const RunLimits& limits_;
  ProcessOutcome& out_;
  const bool limited_;
  const Clock::time_point killAt_;
  const int pidFd_;
  const bool listed_;
  bool outputOpen_ = true;
  bool ended_ = false;
  std::optional<Clock::time_point> readUntil_;  // set once the child has ended
};

// Reads the child's output while waiting for it to end.
void collect(pid_t pid, int outFd, const RunLimits& limits, ProcessOutcome& out) {
  ChildWatch(pid, outFd, limits, out).run();
}

}  // namespace

std::string signalName(int sig) {
  // Fixed here rather than taken from strsignal(), whose text follows the
  // locale and the C library's version.
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

std::string ProcessOutcome::failureText() const {
  if (!started.ok()) return started.error().message;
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
  // An empty element would mean the working directory: running as root from
  // a user's directory, a planted "systemctl" there must never be found. With
  // no usable PATH at all, the system's standard directories are searched.
  const char* env = std::getenv("PATH");
  std::string_view pathVar = env != nullptr ? env : "";
  if (pathVar.find_first_not_of(':') == std::string_view::npos) pathVar = kDefaultPath;
  size_t start = 0;
  while (start <= pathVar.size()) {
    size_t end = pathVar.find(':', start);
    if (end == std::string_view::npos) end = pathVar.size();
    const std::string_view dir = pathVar.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += program;
    if (isExecutableFile(candidate)) return candidate;
  }
  return Error(notFound);
}

ProcessOutcome runCombined(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir) {
  RunLimits limits;
  limits.workDir = workDir;
  return runCombined(program, args, limits);
}

ProcessOutcome runCombined(const std::string& program, const std::vector<std::string>& args,
                           const RunLimits& limits) {
  ProcessOutcome out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.started = syscallError("pipe for", program);
    return out;
  }
  Result<pid_t> child = spawn(program, args, fds[1], limits.workDir,
                              limits.ownProcessGroup ? Grouping::ownGroup : Grouping::inherit);
  ::close(fds[1]);
  if (!child.ok()) {
    ::close(fds[0]);
    out.started = child.error();
    return out;
  }
  collect(*child, fds[0], limits, out);
  ::close(fds[0]);
  return out;
}

void endRunningGroups() {
  std::lock_guard lock(liveGroups().mutex);
  for (const pid_t leader : liveGroups().leaders) ::kill(-leader, SIGKILL);
}

Status runQuiet(const std::string& program, const std::vector<std::string>& args) {
  ProcessOutcome out = runCombined(program, args);
  if (out.success()) return {};
  std::string text = out.failureText();
  if (!out.output.empty()) text += ": " + out.output;
  return Error(text);
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  return spawn(program, args, -1, {}, Grouping::ownSession).status();
}

}  // namespace platform
