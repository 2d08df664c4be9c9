#pragma once
// The owner of every thread the agent starts.
//
// Each thread gets a name (shown by `ps -L` and in debuggers, cut to 15
// bytes), is counted while it runs, and is waited for with a deadline, never
// without one. Two kinds:
//  - Work: the monitor, the routines, the event channel and its readers, the
//    announcer, the collectors, the WebSocket client's I/O thread. They
//    watch the agent's exit signal (the I/O thread: its client's end) and end
//    soon after it; waitFor() waits for them.
//  - Abandonable: a thread that may be stuck for good in a call nothing can
//    interrupt (statvfs on a hung mount, name resolution). Its starter waits
//    for its answer with a deadline of its own and leaves it behind when the
//    deadline passes; waitFor() never waits for it, and it is counted apart.
//
// Threads are detached: the group, not a std::thread object, knows when
// they end, so no owner can block in a join. The one exception is a thread
// whose owner must see it gone whole, its thread-local state with it, before
// the owner itself goes: the WebSocket client joins its I/O thread (started
// with spawnJoinable), whose end is bounded by the client stopping its event
// loop, and which holds OpenSSL's per-thread state. Everything here is safe
// from any thread.
//
// agentThreads() is the process-wide group, and the agent's: the agent's own
// threads (agent/, events/) and the helpers the platform starts for it (name
// resolution, file system probes, the log's error drain, the WebSocket I/O
// thread) all run in it, so that the agent's stop counts and waits for every
// one of them. It is never destroyed, because an abandoned thread may still
// end, and count itself out, while the process exits. Tests of the group
// itself make groups of their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace platform {

enum class ThreadKind { Work, Abandonable };

class ThreadGroup {
 public:
  // Starts `body` on a new thread. An exception escaping `body` is reported
  // through the group's handler (see onEscape) instead of ending the process.
  void spawn(std::string name, std::function<void()> body, ThreadKind kind = ThreadKind::Work);
  // The same for a work thread that the caller owns and must join.
  std::thread spawnJoinable(std::string name, std::function<void()> body);

  // Work threads still running.
  std::size_t live() const;
  // Abandonable threads still running.
  std::size_t abandonedLive() const;
  // Names of the work threads still running, sorted.
  std::vector<std::string> liveNames() const;
  // Waits until no work thread runs; false when `deadline` came first. The
  // deadline is on the real clock: it bounds a wait for real threads.
  bool waitFor(SteadyTime deadline) const;

  // Called with the thread's name and the exception's text when a body
  // throws. The default writes one line to standard error.
  void onEscape(std::function<void(const std::string& name, const std::string& what)> handler);

 private:
  // `body` as the function of a new thread: named, counted until it
  // returns, exceptions reported.
  std::function<void()> counted(std::string name, std::function<void()> body, ThreadKind kind);
  void ended(std::size_t id);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::size_t nextId_ = 0;
  std::map<std::size_t, std::string> work_;
  std::size_t abandonable_ = 0;
  std::function<void(const std::string&, const std::string&)> onEscape_;
};

// The agent's threads (see above).
ThreadGroup& agentThreads();

}  // namespace platform
