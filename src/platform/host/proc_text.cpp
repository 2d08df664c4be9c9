#include "platform/host/proc_text.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fd.h"

namespace platform {
namespace {

// Room for /proc/stat of a few hundred CPUs and an ordinary mount table;
// anything larger is given back after the read that needed it.
constexpr size_t kKeptBufferBytes = 256 << 10;
constexpr size_t kReadChunk = 16 << 10;

}  // namespace

std::string& procBuffer() {
  thread_local std::string buffer;
  return buffer;
}

void trimProcBuffer() {
  std::string& buffer = procBuffer();
  if (buffer.capacity() > kKeptBufferBytes) std::string().swap(buffer);
}

namespace {

// Files of the kernel's process file system are kept open from run to run
// and read again from offset 0, where the kernel makes their text anew.
// Opening, checking and closing a file were three of the five system calls a
// read took, and on a virtual machine each costs as much as parsing the
// file. Only procfs files are kept: they are never replaced, while any other
// file (a test's fixture, something renamed over) is opened each time.
constexpr size_t kKeptFilesPerThread = 8;

struct KeptFile {
  std::string path;
  UniqueFd fd;
};

std::vector<KeptFile>& keptFiles() {
  thread_local std::vector<KeptFile> kept;
  return kept;
}

int keptFd(const std::string& path) {
  for (const KeptFile& k : keptFiles()) {
    if (k.path == path) return k.fd.get();
  }
  return -1;
}

void forget(const std::string& path) {
  auto& kept = keptFiles();
  std::erase_if(kept, [&path](const KeptFile& k) { return k.path == path; });
}

// Reads from offset 0 to the end into `buffer`, or until it holds more than
// kMaxProcFileBytes; false with errno set when a read fails.
bool readWhole(int fd, std::string& buffer) {
  buffer.clear();
  off_t offset = 0;
  for (;;) {
    const size_t used = buffer.size();
    if (buffer.capacity() - used < kReadChunk)
      buffer.reserve(std::max(2 * buffer.capacity(), used + kReadChunk));
    buffer.resize(buffer.capacity());
    const ssize_t n = ::pread(fd, buffer.data() + used, buffer.size() - used, offset);
    if (n < 0) {
      const int saved = errno;
      buffer.resize(used);
      if (saved == EINTR) continue;
      errno = saved;
      return false;
    }
    buffer.resize(used + static_cast<size_t>(n));
    offset += n;
    if (n == 0 || buffer.size() > kMaxProcFileBytes) return true;
  }
}

Status sizeCheck(const std::string& path, const std::string& buffer) {
  if (buffer.size() <= kMaxProcFileBytes) return {};
  return Error("read " + path + ": file is larger than " + std::to_string(kMaxProcFileBytes) +
               " bytes");
}

}  // namespace

Status readProcFile(const std::string& path, std::string& buffer, bool* missing) {
  if (missing != nullptr) *missing = false;
  buffer.clear();
  if (const int fd = keptFd(path); fd >= 0) {
    if (readWhole(fd, buffer)) return sizeCheck(path, buffer);
    // A kept file that fails (its process is gone) is opened afresh below.
    forget(path);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (missing != nullptr && errno == ENOENT) *missing = true;
    return syscallError("open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return syscallError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  // Files under /proc report a size of 0, so they are read until the end.
  if (!readWhole(fd.get(), buffer)) return syscallError("read", path);
  Status size = sizeCheck(path, buffer);
  struct statfs fs {};
  if (size.ok() && ::fstatfs(fd.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC &&
      keptFiles().size() < kKeptFilesPerThread) {
    keptFiles().push_back({path, std::move(fd)});
  }
  return size;
}

bool mountTableMayHaveChanged(const std::string& path) {
  const int fd = keptFd(path);
  if (fd < 0) return true;
  pollfd table{fd, POLLPRI, 0};
  if (::poll(&table, 1, 0) < 0) return true;
  return (table.revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
}

}  // namespace platform
