#include "platform/host/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {
namespace {

// Everything below runs between fork and exec in a copy of a threaded
// process, where only async-signal-safe calls are allowed: no allocation,
// no locks, plain system calls.

// What getdents64 returns, one record after another.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Closes every descriptor from 3 up except `keep`, one by one, as
// /proc/self/fd lists them: for kernels before 5.9, which have no
// close_range. Without /proc, every number up to the descriptor limit.
void closeListed(int keep) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    struct rlimit limit {};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : 65536;
    for (rlim_t fd = 3; fd < top; ++fd)
      if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
    return;
  }
  alignas(LinuxDirent64) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buf + at);
      at += entry->d_reclen;
      int fd = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        fd = fd * 10 + (*c - '0');
      }
      // Closing while listing is safe: /proc/self/fd is read by position
      // in the descriptor table, and a closed entry only leaves a gap.
      if (number && fd > 2 && fd != keep && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
}

// Descriptors 3 and up go, except `keep`.
void closeFrom3(int keep, bool closeRangeMissing) {
  long rc = 0;
  if (closeRangeMissing) {
    rc = -1;
    errno = ENOSYS;
  } else {
    if (keep > 3) rc = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    if (rc == 0) rc = ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
  }
  if (rc != 0 && errno == ENOSYS) closeListed(keep);
}

[[noreturn]] void execOrReport(const char* path, char* const* argv, char* const* envp, int nullFd,
                               int reportFd, bool closeRangeMissing) {
  int err = 0;
  if (::dup2(nullFd, 0) < 0 || ::dup2(nullFd, 1) < 0 || ::dup2(nullFd, 2) < 0) err = errno;
  if (err == 0) {
    // The report pipe is close-on-exec already and is the only one kept
    // until the exec.
    closeFrom3(reportFd, closeRangeMissing);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    err = errno;
  }
  [[maybe_unused]] ssize_t n = ::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

// Moves a descriptor to 3 or above, so that setting up 0, 1 and 2 in the
// child cannot overwrite it (a daemon may start with 0 closed).
int aboveStandard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace

Status startOrphan(const std::string& path, const std::vector<std::string>& args,
                   const OrphanOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const int nullFd = aboveStandard(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (nullFd < 0) return syscallError("open", "/dev/null");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    auto err = syscallError("pipe for", path);
    ::close(nullFd);
    return err;
  }
  report[1] = aboveStandard(report[1]);
  if (report[1] < 0) {
    auto err = syscallError("pipe for", path);
    ::close(report[0]);
    ::close(nullFd);
    return err;
  }

  const pid_t middle = ::fork();
  if (middle == 0) {
    // A fork() here would run the pthread_atfork handlers of every library
    // in a process that may only make async-signal-safe calls; _Fork runs
    // none.
    ::close(report[0]);
    ::setsid();
    const pid_t child = ::_Fork();
    if (child == 0)
      execOrReport(path.c_str(), argv.data(), environ, nullFd, report[1],
                   options.closeRangeMissing);
    if (child < 0) {
      const int err = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof err);
    }
    ::_exit(0);
  }
  const int forkErr = errno;
  ::close(report[1]);
  ::close(nullFd);
  if (middle < 0) {
    ::close(report[0]);
    return Error("fork/exec " + path + ": " + std::strerror(forkErr));
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Closed by the exec (nothing to read), or the reason it failed.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return Error("fork/exec " + path + ": " + std::strerror(childErr));
  }
  return {};
}

}  // namespace platform
