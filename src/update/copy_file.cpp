#include "update/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/fs/atomic_file.h"
#include "platform/result.h"
#include "platform/text_form.h"

namespace update {
namespace {

using platform::syscallError;

// Opening for writing is what tells a running executable ("Text file busy")
// or a read-only file from one we may replace; nothing is truncated here. A
// missing destination is fine: the copy creates it.
platform::Status checkDestination(const std::string& dst) {
  const platform::UniqueFd fd(::open(dst.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return syscallError("open", dst);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return syscallError("stat", dst);
  if (!S_ISREG(st.st_mode)) return platform::Error(dst + " is not a regular file");
  return {};
}

platform::Status copyBytes(int from, int to, const std::string& src, const std::string& tmp) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return syscallError("read", src);
    }
    if (auto err = platform::writeAll(to, std::string_view(buf, static_cast<size_t>(n)), tmp);
        !err.ok()) {
      return err;
    }
  }
}

// Success, or the reason the copy failed.
platform::Status tryCopy(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return syscallError("stat", src);
  if (!S_ISREG(st.st_mode))
    return platform::Error(platform::formatText("%s is not a regular file", src));
  const platform::UniqueFd srcFd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!srcFd.valid()) return syscallError("open", src);
  if (auto err = checkDestination(dst); !err.ok()) return err;
  // A new destination is made as a plain open() would make it; once the new
  // executable is renamed into place the copy is done, even if the directory
  // cannot be flushed.
  platform::AtomicWriteOptions options;
  options.newFileMode = 0666;
  options.newFileFollowsUmask = true;
  options.directoryFlushBestEffort = true;
  const std::string tmp = platform::atomicTempPath(dst);
  auto fill = [&](int fd) { return copyBytes(srcFd.get(), fd, src, tmp); };
  return platform::writeFileAtomicFrom(dst, fill, options);
}

}  // namespace

platform::Status CopyFile(const std::string& src, const std::string& dst) {
  if (auto err = tryCopy(src, dst); !err.ok()) {
    return platform::Error("copy " + src + " to " + dst, platform::errorText(err.error()));
  }
  return {};
}

}  // namespace update
