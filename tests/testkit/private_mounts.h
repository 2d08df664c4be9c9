#pragma once
// Mount namespaces for tests that need a read-only or tiny file system. Tests
// run as root, where permission bits alone never make a file unwritable.

#include <functional>
#include <optional>
#include <string>

namespace testkit {

// Runs `body` in a forked child with a mount namespace of its own, after
// `setup` prepared its mounts there, and returns what `body` reported.
// Nothing when this machine does not allow private mounts, so the caller can
// skip. Only the child sees the mounts.
std::optional<std::string> withPrivateMounts(const std::function<bool()>& setup,
                                             const std::function<std::string()>& body);

// For `setup`: makes `dir` a read-only bind mount of itself.
bool bindReadOnly(const std::string& dir);

// For `setup`: mounts a small tmpfs on `dir` holding the file `name` with
// `content` and a filler file that takes every block left, so that the test
// meets a disk that is really full.
bool mountFullDisk(const std::string& dir, const std::string& name, const std::string& content);

}  // namespace testkit
