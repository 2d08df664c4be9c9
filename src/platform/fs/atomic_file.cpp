#include "platform/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace platform {
namespace {

// True when the options make `step` fail; sets errno as the failed call would.
bool injected(const AtomicWriteOptions& options, AtomicWriteStep step) {
  if (options.failStep != step) return false;
  errno = options.failErrno;
  return true;
}

// "dir/name" -> ("dir/", "name"); "name" -> ("", "name").
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

std::string directoryOf(const std::string& path) {
  const auto [prefix, name] = splitPath(path);
  if (prefix.empty()) return ".";
  if (prefix == "/") return "/";
  return prefix.substr(0, prefix.size() - 1);
}

// The file to replace: `path` itself, or what it points to when it is a
// symbolic link, so the link survives the rename.
Result<std::string> resolveTarget(const std::string& path) {
  if (splitPath(path).second.empty()) return Error("no file name in path " + path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return syscallError("resolve symbolic link", path);
  return std::string(real.get());
}

// `fill` gets the temporary file's descriptor and path.
using Filler = std::function<Status(int fd, const std::string& tmp)>;

Status replace(const std::string& path, const Filler& fill, const AtomicWriteOptions& options) {
  auto target = resolveTarget(path);
  if (!target) return target.error();
  const std::string& file = *target;
  const std::string dir = directoryOf(file);
  const std::string tmp = atomicTempPath(file);

  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return syscallError("open directory", dir);
  // Held until dirFd closes; makes the fixed temporary name private to us.
  int rc;
  while ((rc = ::flock(dirFd.get(), LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return syscallError("lock directory", dir);

  struct stat old {};
  const bool exists = ::stat(file.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return syscallError("stat", file);

  // Under the lock, an existing temporary file can only be a crash's leftover.
  struct stat stale {};
  if (::lstat(tmp.c_str(), &stale) == 0 && ::unlink(tmp.c_str()) != 0) {
    return syscallError("remove stale temporary file", tmp);
  }
  // 0600 until the content is complete, whatever the final mode, so a token
  // is never readable by others through a looser umask. A new file that
  // follows the umask is created with its final mode and the kernel's mask.
  const bool maskedNewFile = !exists && options.newFileFollowsUmask;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     maskedNewFile ? options.newFileMode : 0600));
  if (!fd.valid()) return syscallError("create", tmp);

  auto fail = [&](Error error) {
    fd.close();
    ::unlink(tmp.c_str());
    return error;
  };

  if (auto err = fill(fd.get(), tmp); !err.ok()) return fail(std::move(err.error()));
  if (injected(options, AtomicWriteStep::kWrite)) return fail(syscallError("write", tmp));
  if (exists) {
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return fail(syscallError("stat", tmp));
    // fchown clears set-id bits, so it goes before fchmod.
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      return fail(syscallError("change owner of", tmp));
    }
  }
  const mode_t mode = exists ? (old.st_mode & 07777) : options.newFileMode;
  if (!maskedNewFile && ::fchmod(fd.get(), mode) != 0) {
    return fail(syscallError("change mode of", tmp));
  }
  if (injected(options, AtomicWriteStep::kFsync) || ::fsync(fd.get()) != 0) {
    return fail(syscallError("flush", tmp));
  }
  if (fd.close() != 0) return fail(syscallError("close", tmp));
  if (injected(options, AtomicWriteStep::kRename) || ::rename(tmp.c_str(), file.c_str()) != 0) {
    return fail(syscallError("rename " + tmp + " to", file));
  }
  // Some file systems cannot sync a directory (EINVAL); the rename is then as
  // durable as they make it.
  if ((injected(options, AtomicWriteStep::kSyncDir) ||
       (::fsync(dirFd.get()) != 0 && errno != EINVAL)) &&
      !options.directoryFlushBestEffort) {
    return syscallError("flush directory", dir);
  }
  return {};
}

}  // namespace

std::string atomicTempPath(const std::string& path) {
  const auto [prefix, name] = splitPath(path);
  return prefix + "." + name + ".tmp";
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t newFileMode) {
  return replace(
      path, [&](int fd, const std::string& tmp) { return writeAll(fd, content, tmp); },
      AtomicWriteOptions{newFileMode});
}

Status writeFileAtomicFrom(const std::string& path, const std::function<Status(int fd)>& fill,
                           mode_t newFileMode) {
  return writeFileAtomicFrom(path, fill, AtomicWriteOptions{newFileMode});
}

Status writeFileAtomicFrom(const std::string& path, const std::function<Status(int fd)>& fill,
                           const AtomicWriteOptions& options) {
  return replace(
      path, [&](int fd, const std::string&) { return fill(fd); }, options);
}

}  // namespace platform
