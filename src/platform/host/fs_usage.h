#pragma once
// File-system usage (statvfs) with a time limit: a mount whose server has
// gone away (NFS, CIFS, a FUSE daemon that hangs) blocks statvfs for as long
// as the server stays away, and no signal ends the wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/mounts.h"
#include "platform/result.h"

namespace platform {

// What statvfs tells about one file system, block counts in `blockSize` units.
struct FsStats {
  std::uint64_t blockSize = 0;
  std::uint64_t blocks = 0;
  std::uint64_t blocksFree = 0;       // free, including what only root may use
  std::uint64_t blocksAvailable = 0;  // free to unprivileged users
};

// How one path is asked; the production one is systemStatvfs. It may block
// for ever and is run on a thread of its own, so it must not refer to
// anything its caller may destroy.
using FsStatFn = std::function<Result<FsStats>(const std::string& path)>;

// statvfs(2) of `path`.
Result<FsStats> systemStatvfs(const std::string& path);

// Whether statvfs of a file system mounted from `device` with type `fsType`
// can wait on anything but this kernel's memory: a server (NFS, CIFS, Ceph,
// 9p...), a FUSE daemon, or a type we do not know. A file system on a block
// device, or one of the kernel's own in-memory ones, answers from counters
// it keeps in memory, without I/O, so it needs no helper thread.
bool statMayBlock(std::string_view device, std::string_view fsType);

// For each mount of `table` (a mount table, in mount order): whether statvfs
// of its mount point may block. statvfs looks the path up name by name, so
// it waits on every file system the path crosses, not only its own: a disk
// mounted at /mnt/nfs/disk is reached through the NFS server's /mnt/nfs, and
// a disk under an automount point through the automounter. So a mount point
// may block when its own file system may (statMayBlock), or when one of the
// mounts a lookup meets on the way does: the mount on top at the path itself
// and at each of its parent directories (the last one the table lists
// there; those under it are hidden).
std::vector<bool> statsMayBlock(std::span<const Partition> table);

struct DiskUsage {
  std::string path;
  std::string fsType;
  std::uint64_t total = 0;  // blockSize x blocks
  std::uint64_t free = 0;   // blockSize x blocksAvailable
  std::uint64_t used = 0;   // blockSize x (blocks - blocksFree)
  double usedPercent = 0;   // used / (used + free), 0 when both are 0
};

DiskUsage diskUsage(const FsStats& stats, std::string path, std::string fsType);

// Asks for a file system's statistics and waits at most `deadline` for the
// answer. Questions are asked on a helper thread, kept from one question to
// the next while it answers in time, so a run costs no thread starts. A
// question not answered in time leaves its path "stuck" and its helper to
// the hung call; the next question gets a new helper. A stuck path is not
// asked again, and so holds no further thread, until the late answer
// arrives. At most `maxStuck` paths are stuck at once; beyond that a
// question is refused rather than risk another thread. So a hung server
// costs one deadline and one blocked thread per mount point, once, not a
// thread per run.
//
// Safe to call from any thread. Helpers are detached, not joined: a thread
// inside statvfs on a dead server cannot be interrupted or joined, and
// joining would hang the shutdown of the agent. Each owns a share of the
// state it touches, so it may outlive this object and even the exit of
// main; the kernel ends it with the process. An idle helper ends when the
// prober goes, a stuck one when its call returns.
class FsUsageProber {
 public:
  struct Options {
    FsStatFn statFn = systemStatvfs;
    // Local file systems answer in microseconds and a loaded NFS server in
    // tens of milliseconds; a quarter second times `maxStuck` still fits the
    // shortest metrics interval (5 s) on the worst first run.
    std::chrono::milliseconds deadline{250};
    size_t maxStuck = 16;
  };

  FsUsageProber() : FsUsageProber(Options{}) {}
  explicit FsUsageProber(Options options);
  ~FsUsageProber();
  FsUsageProber(const FsUsageProber&) = delete;
  FsUsageProber& operator=(const FsUsageProber&) = delete;

  // The statistics of `path`; an error when the call failed, took longer than
  // the deadline, or the path is still stuck from an earlier question. With
  // `mayBlock` false (see statMayBlock) the call is made on this thread: no
  // helper, no deadline.
  Result<FsStats> probe(const std::string& path, bool mayBlock = true);

  bool isStuck(const std::string& path) const;
  // Waits up to `max` until no question is outstanding; true when none is.
  // For tests, which must not end while a helper still uses their fakes.
  bool waitIdle(std::chrono::milliseconds max) const;

  // The process's prober, with statvfs: stuck paths must be remembered from
  // one collection run to the next.
  static FsUsageProber& process();

 private:
  struct Shared;
  struct Helper;
  // The body of a helper thread: answers questions until it is given up on
  // and another has taken its place, or the prober is gone.
  static void serve(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Helper>& helper,
                    const FsStatFn& fn);

  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform
