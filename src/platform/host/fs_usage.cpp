#include "platform/host/fs_usage.h"

#include <sys/statvfs.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

Result<FsStats> systemStatvfs(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return syscallError("statvfs", path);
  // f_frsize is the unit of the block counts; very old kernels leave it 0
  // and count in f_bsize.
  return FsStats{.blockSize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize,
                 .blocks = st.f_blocks,
                 .blocksFree = st.f_bfree,
                 .blocksAvailable = st.f_bavail};
}

DiskUsage diskUsage(const FsStats& stats, std::string path, std::string fsType) {
  DiskUsage u;
  u.path = std::move(path);
  u.fsType = std::move(fsType);
  u.total = stats.blockSize * stats.blocks;
  u.free = stats.blockSize * stats.blocksAvailable;
  u.used =
      stats.blocks >= stats.blocksFree ? stats.blockSize * (stats.blocks - stats.blocksFree) : 0;
  const double sum = static_cast<double>(u.used) + static_cast<double>(u.free);
  u.usedPercent = sum == 0 ? 0.0 : 100.0 * static_cast<double>(u.used) / sum;
  return u;
}

struct FsUsageProber::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::set<std::string> stuck;
  size_t outstanding = 0;
};

namespace {

// One question; the asker and the helper each hold it, whoever is last frees it.
struct Question {
  std::optional<Result<FsStats>> answer;
  bool abandoned = false;  // the asker gave up waiting
};

}  // namespace

FsUsageProber::FsUsageProber(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

Result<FsStats> FsUsageProber::probe(const std::string& path) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stuck.contains(path)) {
      return Error("statvfs " + path + ": still waiting for an earlier answer");
    }
    if (shared_->stuck.size() >= options_.maxStuck) {
      return Error("statvfs " + path + ": too many file systems are not answering");
    }
    ++shared_->outstanding;
  }

  auto question = std::make_shared<Question>();
  try {
    std::thread([shared = shared_, question, fn = options_.statFn, path] {
      std::optional<Result<FsStats>> answer;
      try {
        answer.emplace(fn(path));
      } catch (const std::exception& e) {
        answer.emplace(Error("statvfs " + path + ": " + e.what()));
      } catch (...) {
        // Nothing may escape a detached thread: it would end the agent.
        answer.emplace(Error("statvfs " + path + ": unknown failure"));
      }
      std::lock_guard lock(shared->mutex);
      question->answer = std::move(answer);
      if (question->abandoned) shared->stuck.erase(path);
      --shared->outstanding;
      shared->changed.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(shared_->mutex);
    --shared_->outstanding;
    shared_->changed.notify_all();
    return Error("statvfs " + path + ": cannot start a helper thread", e.what());
  }

  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, options_.deadline,
                                 [&] { return question->answer.has_value(); })) {
    question->abandoned = true;
    shared_->stuck.insert(path);
    return Error("statvfs " + path + ": no answer within " +
                 std::to_string(options_.deadline.count()) + " ms");
  }
  return std::move(*question->answer);
}

bool FsUsageProber::isStuck(const std::string& path) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stuck.contains(path);
}

bool FsUsageProber::waitIdle(std::chrono::milliseconds max) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, max, [&] { return shared_->outstanding == 0; });
}

FsUsageProber& FsUsageProber::process() {
  static FsUsageProber prober;
  return prober;
}

}  // namespace platform
