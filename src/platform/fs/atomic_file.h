#pragma once
// Replacing a file so that a crash, a full disk or a read-only medium leaves
// either the old content or the new one, never a truncated mix. Used for
// config.yml (it holds the agent's token and identity) and for the agent's
// own executable.
//
// How: the content goes to a temporary file beside the target, with a fixed
// name derived from it (atomicTempPath), so one left by an earlier crash is
// found and removed first. The temporary file is filled, flushed to disk,
// given the existing file's mode and owner (newFileMode for a new file), and
// renamed over the target; then the directory is flushed so the rename itself
// survives a power loss. On any failure the temporary file is removed and the
// target is untouched. A target that is a symbolic link is written through:
// the file it points to is replaced and the link stays.
//
// Thread and process safety: writers of one directory are serialised with an
// exclusive flock on the directory, so two threads or processes replacing the
// same file never share the temporary file. Because of that lock, a `fill`
// callback must not itself write atomically into the same directory.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace platform {

// Replaces `path` with `content`.
Status writeFileAtomic(const std::string& path, std::string_view content,
                       mode_t newFileMode = 0600);

// Replaces `path` with what `fill` writes to `fd` (the temporary file, open
// for writing, positioned at 0). An error from `fill` aborts the replacement
// and is returned as it is. writeAll (platform/fd.h) is the usual way to fill.
Status writeFileAtomicFrom(const std::string& path, const std::function<Status(int fd)>& fill,
                           mode_t newFileMode = 0600);

// The steps of a replacement that a full or failing disk makes fail.
enum class AtomicWriteStep { kNone, kWrite, kFsync, kRename, kSyncDir };

// How a replacement treats a new file and the last flush.
struct AtomicWriteOptions {
  mode_t newFileMode = 0600;
  // A new file gets newFileMode less the process's creation mask, as a plain
  // open() would make it, instead of newFileMode exactly.
  bool newFileFollowsUmask = false;
  // Once the rename is done the new content is in place; a failed flush of
  // the directory then only weakens durability and is not reported.
  bool directoryFlushBestEffort = false;
  // Makes this one replacement's `failStep` fail as if its system call had
  // returned `failErrno`: an I/O error or a disk filling up between two
  // steps cannot be had on demand, and each must still leave the old file.
  AtomicWriteStep failStep = AtomicWriteStep::kNone;
  int failErrno = 0;
};

Status writeFileAtomicFrom(const std::string& path, const std::function<Status(int fd)>& fill,
                           const AtomicWriteOptions& options);

// The temporary file used for `path`: ".<name>.tmp" in the same directory.
std::string atomicTempPath(const std::string& path);

}  // namespace platform
