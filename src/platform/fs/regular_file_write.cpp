#include "platform/fs/regular_file_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/fd.h"

namespace platform {

Status writeRegularFile(const std::string& path, std::string_view content) {
  // No O_TRUNC here: only a file found to be ours is truncated. O_NONBLOCK
  // keeps the open of a FIFO from waiting for a reader.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd.valid()) return syscallError("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return syscallError("stat", path);
  if (!S_ISREG(st.st_mode)) return Error("open " + path, "not a regular file");
  if (st.st_nlink > 1) return Error("open " + path, "more than one hard link");
  if (::ftruncate(fd.get(), 0) != 0) return syscallError("truncate", path);
  if (auto written = writeAll(fd.get(), content, path); !written.ok()) return written;
  if (fd.close() != 0) return syscallError("close", path);
  return {};
}

}  // namespace platform
