#include "platform/host/proc_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Status readProcFile(const std::string& path, std::string& buffer, bool* missing) {
  if (missing != nullptr) *missing = false;
  buffer.clear();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (missing != nullptr && errno == ENOENT) *missing = true;
    return syscallError("open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return syscallError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");

  // Files under /proc report a size of 0, so read until the end, straight into
  // the buffer's spare room.
  for (;;) {
    const size_t used = buffer.size();
    if (buffer.capacity() - used < kReadChunk)
      buffer.reserve(std::max(2 * buffer.capacity(), used + kReadChunk));
    buffer.resize(buffer.capacity());
    const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      const int saved = errno;
      buffer.resize(used);
      if (saved == EINTR) continue;
      errno = saved;
      return syscallError("read", path);
    }
    buffer.resize(used + static_cast<size_t>(n));
    if (n == 0) return {};
    if (buffer.size() > kMaxProcFileBytes) {
      return Error("read " + path + ": file is larger than " + std::to_string(kMaxProcFileBytes) +
                   " bytes");
    }
  }
}

}  // namespace platform
