#pragma once
// Whether a downloaded file is a whole executable this machine can run,
// before it is started as root. An error page served with status 200, a
// download cut short or a build for another architecture must never reach
// exec, where it would fail in ways the update routine cannot report, or run
// as something else entirely.

#include <string>

#include "platform/result.h"

namespace update {

// Reads the file open at `fd` (any position; it is read with pread) and
// accepts a 64-bit little-endian x86-64 ELF file of executable or
// position-independent type whose program headers, every segment they
// describe and its section header table lie inside the file. The error
// names the first thing that is wrong; `path` is only used in it.
platform::Status checkElfExecutable(int fd, const std::string& path);

}  // namespace update
