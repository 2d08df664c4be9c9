#pragma once
// The mounted file systems, from the kernel's mount table.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct Partition {
  std::string device;  // the mount source: "/dev/sda1", "server:/export", "tmpfs"
  std::string mountPoint;
  std::string fsType;   // with its subtype, as in "fuse.sshfs"
  std::string options;  // the per-mount options, "rw,relatime"
  friend bool operator==(const Partition&, const Partition&) = default;
};

// The kernel writes a space, tab, newline and backslash in a path as a
// backslash and three octal digits ("\040"); this turns every such escape
// back into its byte and leaves any other backslash as it is.
std::string unescapeMountField(std::string_view field);

// A /proc/<pid>/mountinfo text, in mount order. Lines that do not have the
// layout are skipped.
std::vector<Partition> parseMountInfo(std::string_view text);

// A /proc/mounts text (the older, shorter layout), in mount order.
std::vector<Partition> parseProcMounts(std::string_view text);

// A mount table as read, shared by whoever holds it.
using PartitionTable = std::shared_ptr<const std::vector<Partition>>;

// Every mounted file system, virtual ones included, read below `procRoot`:
// mountinfo where the kernel has it, /proc/mounts otherwise. With
// `hostView`, the table of process 1 is read first: when `procRoot` is the
// host's /proc seen from a container, that is the host's mount namespace,
// where "self" would be the container's own. This thread's last table is
// given again, the same object, while the kernel reports no change to it.
Result<PartitionTable> readPartitions(const std::string& procRoot, bool hostView);

}  // namespace platform
