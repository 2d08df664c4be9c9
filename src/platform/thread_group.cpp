#include "platform/thread_group.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

namespace platform {

void ThreadGroup::spawn(std::string name, std::function<void()> body, ThreadKind kind) {
  std::thread(counted(std::move(name), std::move(body), kind)).detach();
}

std::thread ThreadGroup::spawnJoinable(std::string name, std::function<void()> body) {
  return std::thread(counted(std::move(name), std::move(body), ThreadKind::Work));
}

std::function<void()> ThreadGroup::counted(std::string name, std::function<void()> body,
                                           ThreadKind kind) {
  std::size_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    if (kind == ThreadKind::Work) {
      work_.emplace(id, name);
    } else {
      ++abandonable_;
    }
  }
  return [this, id, kind, name = std::move(name), body = std::move(body)] {
    // The kernel keeps 15 bytes of a thread's name.
    (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (const std::exception& e) {
      std::function<void(const std::string&, const std::string&)> handler;
      {
        std::lock_guard lock(mutex_);
        handler = onEscape_;
      }
      if (handler) {
        handler(name, e.what());
      } else {
        std::fprintf(stderr, "thread %s: %s\n", name.c_str(), e.what());
      }
    } catch (...) {
      std::fprintf(stderr, "thread %s: unknown exception\n", name.c_str());
    }
    if (kind == ThreadKind::Work) {
      ended(id);
    } else {
      std::lock_guard lock(mutex_);
      --abandonable_;
    }
  };
}

void ThreadGroup::ended(std::size_t id) {
  // Notified under the lock: once a waiter sees the group empty, the group
  // may be gone, and this thread must not touch it any more.
  std::lock_guard lock(mutex_);
  work_.erase(id);
  changed_.notify_all();
}

std::size_t ThreadGroup::live() const {
  std::lock_guard lock(mutex_);
  return work_.size();
}

std::size_t ThreadGroup::abandonedLive() const {
  std::lock_guard lock(mutex_);
  return abandonable_;
}

std::vector<std::string> ThreadGroup::liveNames() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, name] : work_) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool ThreadGroup::waitFor(SteadyTime deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return work_.empty(); });
}

void ThreadGroup::onEscape(
    std::function<void(const std::string& name, const std::string& what)> handler) {
  std::lock_guard lock(mutex_);
  onEscape_ = std::move(handler);
}

ThreadGroup& agentThreads() {
  static auto* group = new ThreadGroup;
  return *group;
}

}  // namespace platform
