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

// One download on its way in: the body goes into the file for a good
// status, into a short error text for a bad one, and the steps after check
// what came. Any failure takes the file with it: nothing half-written or
// unchecked may stay where the next step would run it.
class Fetch {
 public:
  Fetch(std::string path, const DownloadLimits& limits) : path_(std::move(path)), limits_(limits) {}
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  // The request whose answer comes here.
  platform::HttpRequest request(const std::string& url) {
    platform::HttpRequest req;
    req.url = url;
    req.timeLimit = limits_.timeLimit;
    req.wantBody = [this](int answered, const platform::HttpHeaders&) { return open(answered); };
    req.onBody = [this](std::string_view chunk) { return take(chunk); };
    return req;
  }

  platform::Status answerError(const platform::Result<platform::HttpResponse>& res,
                               const std::string& shown);
  platform::Status checkFile(const std::string& sha256, const std::string& shown);
  platform::Status finish();
  platform::Error discard(platform::Error err);

 private:
  bool open(int answered);
  bool take(std::string_view chunk);

  const std::string path_;
  const DownloadLimits& limits_;
  int status_ = 0;
  std::string errorBody_;
  std::optional<platform::UniqueFd> file_;
  platform::Status fileErr_;
  std::uint64_t received_ = 0;
  bool tooLarge_ = false;
  Sha256 digest_;
};

// The file is made only for a good status: an error page is kept apart.
bool Fetch::open(int answered) {
  status_ = answered;
  if (status_ > 205) return true;
  auto created = createExclusive(path_);
  if (!created) {
    fileErr_ = created.error();
    return false;
  }
  file_.emplace(std::move(*created));
  return true;
}

bool Fetch::take(std::string_view chunk) {
  if (status_ > 205) {
    errorBody_.append(chunk.substr(0, kMaxErrorBody - errorBody_.size()));
    return errorBody_.size() < kMaxErrorBody;
  }
  if (!file_) return false;
  if (chunk.size() > limits_.maxBytes - received_) {
    tooLarge_ = true;
    return false;
  }
  received_ += chunk.size();
  digest_.add(chunk);
  if (auto err = platform::writeAll(file_->get(), chunk, path_); !err.ok()) {
    fileErr_ = err.error();
    return false;
  }
  return true;
}

// Why the answer gave no whole file, if it did not; `shown` is the URL as
// entries show it.
platform::Status Fetch::answerError(const platform::Result<platform::HttpResponse>& res,
                                    const std::string& shown) {
  if (!res) return res.error();
  if (status_ == 0) status_ = res->status;
  if (status_ > 205) {
    if (errorBody_.empty()) errorBody_ = res->body.substr(0, kMaxErrorBody);
    return platform::Error("error bad status code '" + std::to_string(status_) + "' and data '" +
                           errorBody_ + "' returned by '" + shown + "'");
  }
  if (!fileErr_.ok()) return fileErr_.error();
  if (tooLarge_) {
    return platform::Error("the download from '" + shown + "' is larger than " +
                           std::to_string(limits_.maxBytes) + " bytes");
  }
  if (!res->bodyError.ok()) return res->bodyError.error();
  if (!file_) {
    // An answer without a body (204, or one whose body was never asked for).
    return platform::Error("the download from '" + shown + "' is empty");
  }
  return {};
}

// An executable of this machine, and the one the update answer names when
// it gives a digest.
platform::Status Fetch::checkFile(const std::string& sha256, const std::string& shown) {
  if (auto err = checkElfExecutable(file_->get(), path_); !err.ok()) return err.error();
  if (sha256.empty()) return {};
  std::string want = sha256;
  for (char& c : want) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::string got = digest_.hexDigest();
  if (got != want) {
    return platform::Error("the download from '" + shown + "' has SHA-256 " + got +
                           ", the update answer names " + want);
  }
  return {};
}

platform::Status Fetch::finish() {
  if (::fchmod(file_->get(), kFinishedMode) != 0) return platform::syscallError("chmod", path_);
  // Errors of closing are ignored: every byte was checked on the way in.
  file_->close();
  return {};
}

platform::Error Fetch::discard(platform::Error err) {
  if (file_) {
    file_->close();
    ::unlink(path_.c_str());
  }
  return err;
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
  if (!u.Sha256.empty() && !isSha256Hex(u.Sha256)) {
    return platform::Error("the update answer's sha256 '" + u.Sha256.substr(0, 80) +
                           "' is not 64 hexadecimal digits");
  }
  Fetch fetch(TempFileName(workingDir), limits);
  const auto res = platform::httpRequest(fetch.request(url));
  // The URL as entries show it: a password in it, however short, never.
  const std::string shown = platform::redactedUrl(url);
  platform::Status done = fetch.answerError(res, shown);
  if (done.ok()) done = fetch.checkFile(u.Sha256, shown);
  if (done.ok()) done = fetch.finish();
  if (!done.ok()) return fetch.discard(done.error());
  return {};
}

}  // namespace update
