#include "update/directory_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <utility>

#include "platform/line_logger.h"
#include "platform/result.h"
#include "platform/text_form.h"

namespace directory {
namespace {

using platform::syscallError;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What the copy must keep of the file it replaces.
struct Existing {
  bool present = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A symbolic link as destination is followed, as a plain open would: the
// file it points at is replaced, the link stays.
std::string resolvedDestination(const std::string& dst) {
  struct stat st {};
  if (::lstat(dst.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return dst;
  char buf[PATH_MAX];
  if (::realpath(dst.c_str(), buf) == nullptr) return dst;
  return buf;
}

// Opening for writing is what tells a running executable ("Text file busy")
// or a read-only file from one we may replace; nothing is truncated here.
platform::Result<Existing> examineDestination(const std::string& dst) {
  Fd fd(::open(dst.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Existing{};
    return syscallError("open", dst);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return syscallError("stat", dst);
  if (!S_ISREG(st.st_mode)) return platform::Error(dst + " is not a regular file");
  return Existing{true, static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh file beside `dst`. A new destination's mode is left to the
// creation mask; an existing one's mode is set once the bytes are in.
platform::Result<std::pair<int, std::string>> createTemporary(const std::string& dst,
                                                              bool replacing) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::string prefix = directoryOf(dst) + "/." + baseOf(dst) + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + std::to_string(random() % 1000000000);
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
    if (fd >= 0) return std::make_pair(fd, name);
    if (errno != EEXIST) return syscallError("create", name);
  }
  return platform::Error("create a temporary file for " + dst + ": too many attempts");
}

platform::Status copyBytes(int from, int to, const std::string& src, const std::string& tmp) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return syscallError("read", src);
    }
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return syscallError("write", tmp);
      }
      done += w;
    }
  }
}

platform::Status fillAndReplace(int srcFd, const std::string& src, const std::string& dst,
                                const Existing& old) {
  auto created = createTemporary(dst, old.present);
  if (!created) return created.error();
  Fd tmpFd(created->first);
  const std::string tmp = created->second;

  platform::Status err = copyBytes(srcFd, tmpFd.get(), src, tmp);
  if (!err && old.present) {
    struct stat st {};
    // chown before chmod: a change of owner clears set-user-ID bits.
    if (::fstat(tmpFd.get(), &st) != 0) {
      err = syscallError("stat", tmp);
    } else if ((st.st_uid != old.uid || st.st_gid != old.gid) &&
               ::fchown(tmpFd.get(), old.uid, old.gid) != 0) {
      err = syscallError("chown", tmp);
    } else if (::fchmod(tmpFd.get(), old.mode) != 0) {
      err = syscallError("chmod", tmp);
    }
  }
  if (!err && ::fsync(tmpFd.get()) != 0) err = syscallError("sync", tmp);
  if (!err && ::close(tmpFd.release()) != 0) err = syscallError("close", tmp);
  if (!err && ::rename(tmp.c_str(), dst.c_str()) != 0) err = syscallError("rename", tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; the new file is complete either way.
  Fd dir(::open(directoryOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return std::nullopt;
}

}  // namespace

bool Copy(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) {
    platform::logLine(syscallError("stat", src).message);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    platform::logLine(platform::formatText("%s is not a regular file", src));
    return false;
  }
  Fd srcFd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (srcFd.get() < 0) {
    platform::logLine(syscallError("open", src).message);
    return false;
  }
  const std::string target = resolvedDestination(dst);
  auto old = examineDestination(target);
  if (!old) {
    platform::logLine(old.error().message);
    return false;
  }
  if (auto err = fillAndReplace(srcFd.get(), src, target, *old)) {
    platform::logLine(err->message);
    return false;
  }
  return true;
}

}  // namespace directory
