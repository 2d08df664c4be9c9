#pragma once
// Fetching the executable the server offers into the agent's directory,
// checked before anything may start it.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "update/update_check.h"

namespace update {

// The download file: "<workingDir>/old.temp".
std::string TempFileName(const std::string& workingDir);

// Removes the download file left by an earlier run, whatever it is (a
// symbolic link is removed, not followed). True when none is left: there
// was none, or it was removed.
bool RemoveOldUpdate(const std::string& workingDir);

// "GOARCH" becomes "amd64", then "GOOS" becomes "linux", every occurrence,
// letter case respected.
std::string downloadUrl(const std::string& url);

// Whether the executable offered as `u` may be fetched at all: not over plain
// http without a digest in the update answer, where anyone on the way could
// hand the updater (which runs as root) an executable of their own. https
// authenticates the server; a digest authenticates the file, whatever the
// scheme. An error names why.
platform::Status CheckDownloadTrust(const Update& u);

struct DownloadLimits {
  // Over the whole exchange, body included.
  std::chrono::milliseconds timeLimit = std::chrono::seconds(180);
  // The agent is a few tens of MiB; anything past this is refused before it
  // fills the disk.
  std::uint64_t maxBytes = std::uint64_t{512} << 20;
};

// GETs downloadUrl(u.URL) without the token, following redirects, and writes
// the body to TempFileName(workingDir). The file is created anew and
// exclusively (an old one, or a link planted in its place, is removed first
// and never followed) with mode 0700, so nobody else can change it while it
// fills, and becomes 0755 only once it is complete and checked: a whole
// x86-64 ELF executable (elf_check.h), no larger than limits.maxBytes, and
// matching u.Sha256 when the server gave one. Any failure, including a
// status above 205 ("error bad status code '%d' and data '%v' returned by
// '%v'" with the start of the body), leaves no download file behind.
platform::Status Download(const Update& u, const std::string& workingDir,
                          const DownloadLimits& limits = {});

}  // namespace update
