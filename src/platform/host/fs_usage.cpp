#include "platform/host/fs_usage.h"

#include <sys/statvfs.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_group.h"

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

bool statMayBlock(std::string_view device, std::string_view fsType) {
  if (fsType.starts_with("fuse")) return true;  // fuseblk too: a daemon answers
  if (device.starts_with("/dev/")) return false;
  static constexpr std::string_view kInMemory[] = {
      "proc",   "sysfs",    "cgroup",    "cgroup2",     "tmpfs",   "ramfs",      "devtmpfs",
      "devpts", "mqueue",   "hugetlbfs", "bpf",         "tracefs", "debugfs",    "securityfs",
      "pstore", "configfs", "efivarfs",  "binfmt_misc", "nsfs",    "rpc_pipefs",
  };
  for (std::string_view t : kInMemory) {
    if (fsType == t) return false;
  }
  return true;
}

std::vector<bool> statsMayBlock(std::span<const Partition> table) {
  // The mount a lookup meets at each mount point: the last one mounted there.
  std::map<std::string_view, bool, std::less<>> onTop;
  for (const Partition& p : table) onTop[p.mountPoint] = statMayBlock(p.device, p.fsType);

  std::vector<bool> out;
  out.reserve(table.size());
  for (const Partition& p : table) {
    bool mayBlock = statMayBlock(p.device, p.fsType);
    // The path and each parent: "/a/b" → "/a/b", "/a", "/".
    std::string_view path = p.mountPoint;
    while (!mayBlock && !path.empty()) {
      if (auto it = onTop.find(path); it != onTop.end()) mayBlock = it->second;
      if (path == "/") break;
      const size_t slash = path.find_last_of('/');
      if (slash == std::string_view::npos) break;
      path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    }
    out.push_back(mayBlock);
  }
  return out;
}

namespace {

// One question; the asker and the helper each hold it, whoever is last frees it.
struct Question {
  std::string path;
  std::optional<Result<FsStats>> answer;
  bool abandoned = false;  // the asker gave up waiting
};

}  // namespace

// A helper thread's mailbox. It waits on the prober's mutex.
struct FsUsageProber::Helper {
  std::condition_variable wake;
  std::shared_ptr<Question> question;  // set by the asker, taken by the helper
};

struct FsUsageProber::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // an answer came
  std::set<std::string> stuck;
  size_t outstanding = 0;        // questions not answered yet
  std::shared_ptr<Helper> idle;  // the helper waiting for a question, if any
  bool closing = false;          // the prober is gone: idle helpers end
};

FsUsageProber::FsUsageProber(Options options)
    : options_(std::move(options)), shared_(std::make_shared<Shared>()) {}

FsUsageProber::~FsUsageProber() {
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  if (shared_->idle) shared_->idle->wake.notify_one();
}

Result<FsStats> FsUsageProber::probe(const std::string& path, bool mayBlock) {
  if (!mayBlock) {
    try {
      return options_.statFn(path);
    } catch (const std::exception& e) {
      return Error("statvfs " + path + ": " + e.what());
    }
  }
  std::unique_lock lock(shared_->mutex);
  if (shared_->stuck.contains(path)) {
    return Error("statvfs " + path + ": still waiting for an earlier answer");
  }
  if (shared_->stuck.size() >= options_.maxStuck) {
    return Error("statvfs " + path + ": too many file systems are not answering");
  }

  auto question = std::make_shared<Question>(Question{.path = path});
  std::shared_ptr<Helper> helper = std::exchange(shared_->idle, nullptr);
  if (!helper) {
    helper = std::make_shared<Helper>();
    try {
      // A helper may stay stuck in statvfs for good: nobody waits for it.
      agentThreads().spawn(
          "statvfs",
          [shared = shared_, helper, fn = options_.statFn] { serve(shared, helper, fn); },
          ThreadKind::Abandonable);
    } catch (const std::system_error& e) {
      return Error("statvfs " + path + ": cannot start a helper thread", e.what());
    }
  }
  ++shared_->outstanding;
  helper->question = question;
  helper->wake.notify_one();

  if (!shared_->changed.wait_for(lock, options_.deadline,
                                 [&] { return question->answer.has_value(); })) {
    question->abandoned = true;
    shared_->stuck.insert(path);
    return Error("statvfs " + path + ": no answer within " +
                 std::to_string(options_.deadline.count()) + " ms");
  }
  return std::move(*question->answer);
}

void FsUsageProber::serve(const std::shared_ptr<Shared>& shared,
                          const std::shared_ptr<Helper>& helper, const FsStatFn& fn) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    helper->wake.wait(lock, [&] { return helper->question || shared->closing; });
    if (!helper->question) return;
    const std::shared_ptr<Question> question = std::move(helper->question);
    lock.unlock();

    std::optional<Result<FsStats>> answer;
    try {
      answer.emplace(fn(question->path));
    } catch (const std::exception& e) {
      answer.emplace(Error("statvfs " + question->path + ": " + e.what()));
    } catch (...) {
      // Nothing may escape a detached thread: it would end the agent.
      answer.emplace(Error("statvfs " + question->path + ": unknown failure"));
    }

    lock.lock();
    question->answer = std::move(answer);
    if (question->abandoned) shared->stuck.erase(question->path);
    --shared->outstanding;
    shared->changed.notify_all();
    // One idle helper is enough; a late one that finds another in its place
    // ends.
    if (shared->closing || shared->idle) return;
    shared->idle = helper;
  }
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
