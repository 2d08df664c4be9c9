#pragma once
// Writing a file for people to read (the debug dumps metrics.txt and
// inventory.json) into a directory that others may be able to write to. The
// agent runs as root, so the name is never followed: a symbolic link, a
// FIFO, a device or a second hard link planted under it would make root
// truncate, block on or write into a file that is not ours.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Replaces the content of `path` with `content`. A new file is created with
// rw-rw-rw- less the process's file-creation mask; an existing one keeps its
// mode and owner. Refused, untouched: a symbolic link ("open <path>", cause
// ELOOP's text), and anything but a regular file with one name ("open
// <path>", cause "not a regular file" or "more than one hard link").
Status writeRegularFile(const std::string& path, std::string_view content);

}  // namespace platform
