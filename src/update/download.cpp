#include "update/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/fd.h"
#include "platform/net/http_client.h"
#include "platform/net/http_url.h"
#include "platform/net/sha256.h"
#include "platform/net/url.h"
#include "update/elf_check.h"

namespace update {
namespace {

using platform::isSha256Hex;
using platform::Sha256;

// Enough of an error page to say what went wrong; a hostile server cannot
// make the error entry any longer.
constexpr std::size_t kMaxErrorBody = 64u << 10;

// Owner only while the file fills and is checked: the agent runs as root,
// and what it is about to run must not be open to anyone else's writes.
constexpr mode_t kFillingMode = 0700;
constexpr mode_t kFinishedMode = 0755;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Removes whatever holds the name, then creates the file so that nothing
// else can hold it: O_EXCL fails on any entry, a symbolic link included,
// that appears in between.
platform::Result<platform::UniqueFd> createExclusive(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::syscallError("remove", path);
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFillingMode));
  if (!fd.valid()) return platform::syscallError("create", path);
  // The creation mask may have taken bits away; the owner needs all three.
  if (::fchmod(fd.get(), kFillingMode) != 0) {
    auto err = platform::syscallError("chmod", path);
    ::unlink(path.c_str());
    return err;
  }
  return fd;
}

}  // namespace

std::string TempFileName(const std::string& workingDir) { return workingDir + "/old.temp"; }

bool RemoveOldUpdate(const std::string& workingDir) {
  const std::string path = TempFileName(workingDir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return std::remove(path.c_str()) == 0;
}

std::string downloadUrl(const std::string& url) {
  std::string out = url;
  replaceAll(out, "GOARCH", "amd64");
  replaceAll(out, "GOOS", "linux");
  return out;
}

platform::Status CheckDownloadTrust(const Update& u) {
  if (!u.Sha256.empty()) return {};
  const std::string url = downloadUrl(u.URL);
  // A URL without a scheme is fetched over http too; one that cannot be
  // read is left to the download, which reports it.
  const auto parsed = platform::parseHttpUrl(url);
  if (!parsed || parsed->scheme != "http") return {};
  return platform::Error("the update answer offers " + platform::redactedUrl(url) +
                         " over plain http without a sha256: refusing to run what anyone on "
                         "the way could replace");
}

platform::Status Download(const Update& u, const std::string& workingDir,
                          const DownloadLimits& limits) {
  const std::string url = downloadUrl(u.URL);
  const std::string path = TempFileName(workingDir);
  if (!u.Sha256.empty() && !isSha256Hex(u.Sha256)) {
    return platform::Error("the update answer's sha256 '" + u.Sha256.substr(0, 80) +
                           "' is not 64 hexadecimal digits");
  }

  int status = 0;
  std::string errorBody;
  std::optional<platform::UniqueFd> file;
  platform::Status fileErr;
  std::uint64_t received = 0;
  bool tooLarge = false;
  Sha256 digest;

  platform::HttpRequest req;
  req.url = url;
  req.timeLimit = limits.timeLimit;
  req.wantBody = [&](int answered, const platform::HttpHeaders&) {
    status = answered;
    if (status > 205) return true;
    auto created = createExclusive(path);
    if (!created) {
      fileErr = created.error();
      return false;
    }
    file.emplace(std::move(*created));
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    if (status > 205) {
      errorBody.append(chunk.substr(0, kMaxErrorBody - errorBody.size()));
      return errorBody.size() < kMaxErrorBody;
    }
    if (!file) return false;
    if (chunk.size() > limits.maxBytes - received) {
      tooLarge = true;
      return false;
    }
    received += chunk.size();
    digest.add(chunk);
    if (auto err = platform::writeAll(file->get(), chunk, path); !err.ok()) {
      fileErr = err.error();
      return false;
    }
    return true;
  };

  auto res = platform::httpRequest(req);
  // The URL as entries show it: a password in it, however short, never.
  const std::string shown = platform::redactedUrl(url);
  // From here on every failure takes the file with it: nothing half-written
  // or unchecked may stay where the next step would run it.
  auto fail = [&](platform::Error err) -> platform::Status {
    if (file) {
      file->close();
      ::unlink(path.c_str());
    }
    return err;
  };

  if (!res) return fail(res.error());
  if (status == 0) status = res->status;
  if (status > 205) {
    if (errorBody.empty()) errorBody = res->body.substr(0, kMaxErrorBody);
    return fail(platform::Error("error bad status code '" + std::to_string(status) +
                                "' and data '" + errorBody + "' returned by '" + shown + "'"));
  }
  if (!fileErr.ok()) return fail(fileErr.error());
  if (tooLarge) {
    return fail(platform::Error("the download from '" + shown + "' is larger than " +
                                std::to_string(limits.maxBytes) + " bytes"));
  }
  if (!res->bodyError.ok()) return fail(res->bodyError.error());
  if (!file) {
    // An answer without a body (204, or one whose body was never asked for).
    return fail(platform::Error("the download from '" + shown + "' is empty"));
  }
  if (auto err = checkElfExecutable(file->get(), path); !err.ok()) return fail(err.error());
  if (!u.Sha256.empty()) {
    std::string want = u.Sha256;
    for (char& c : want) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    const std::string got = digest.hexDigest();
    if (got != want) {
      return fail(platform::Error("the download from '" + shown + "' has SHA-256 " + got +
                                  ", the update answer names " + want));
    }
  }
  if (::fchmod(file->get(), kFinishedMode) != 0) return fail(platform::syscallError("chmod", path));
  // Errors of closing are ignored: every byte was checked on the way in.
  file->close();
  return {};
}

}  // namespace update
