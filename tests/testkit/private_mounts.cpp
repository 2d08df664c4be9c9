#include "testkit/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testkit {

std::optional<std::string> withPrivateMounts(const std::function<bool()>& setup,
                                             const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "S";
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && setup()) {
      out = "R" + body();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got.empty()) return "child died";
  if (got[0] == 'S') return std::nullopt;
  return got.substr(1);
}

bool bindReadOnly(const std::string& dir) {
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

namespace {

bool writeFile(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool whole =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return whole;
}

// Writes a filler file into `dir` until its file system has no block left.
bool fillUp(const std::string& dir) {
  const std::string path = dir + "/filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  ssize_t n = 0;
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  const bool full = n < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

}  // namespace

bool mountFullDisk(const std::string& dir, const std::string& name, const std::string& content) {
  return ::mount("tarvelo-test", dir.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0 &&
         writeFile(dir + "/" + name, content) && fillUp(dir);
}

}  // namespace testkit
