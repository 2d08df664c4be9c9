#pragma once
// The object the service manager starts and stops, and the control loop under
// it: the health monitor, the scheduler of the periodic routines and the
// event channel.
//
// Threads and ownership:
//  - Start and Stop are called by the service's run operation (main thread).
//  - Every thread below is started through platform::agentThreads(), which
//    counts them and lets Stop wait for them with a deadline.
//  - The monitor runs on its own thread from Start until exit is raised (or a
//    refused token ends it). It alone touches the running flag, the two
//    health counters and the routines table, and alone starts and pauses the
//    routines.
//  - Each periodic routine, the event channel and its ready announcer run on
//    threads of their own. They share with the monitor only what they hold by
//    shared_ptr (signals, the channel's state), so none of them depends on
//    the monitor's bookkeeping.
//  - A pause waits for each routine at most `pauseBound`. A routine still in
//    its run after that is left behind: its late reports to the monitor are
//    dropped, it ends after that run, and its successor of the same name
//    skips its ticks until it has (a routine never runs twice at once).
//  - Every period, delay and `execTime` is read from `settings.clock`.
//  - The service never destroys its Program: the process ends with _exit
//    after Stop. The destructor (tests) raises exit and waits for the
//    agent's threads, at most `stopGrace`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/messaging/event_handler.h"
#include "metrics/snmp_target_set.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/sync_events.h"

namespace agent {

using ExecTime = std::chrono::system_clock::time_point;
// The work of a routine; takes the time its run was due.
using Execution = std::function<void(ExecTime execTime)>;

// What the scheduler runs. An empty slot starts no routine and runs nothing.
struct Executions {
  Execution update;
  Execution inventory;
  Execution config;
  Execution metrics;
};

// Every period and limit of the loop, with the service's values as defaults,
// so tests can run it in milliseconds.
struct ProgramSettings {
  // The clock of every period and delay below; tests pass a ManualClock.
  const platform::Clock* clock = &platform::systemClock();
  // How long Stop waits for the agent's threads once exit is raised. The
  // process ends within a second of a stop whatever runs: what can finish
  // (a file being replaced, a wake-up) does so in far less; a task, an
  // outside program or an exchange that has not ended by then would not end
  // sooner for being waited on, and is left behind.
  std::chrono::nanoseconds stopGrace = std::chrono::milliseconds(500);
  // How long a pause waits for the routines, all together.
  std::chrono::nanoseconds pauseBound = std::chrono::seconds(30);
  // The routines started again after a pause wait a random delay in
  // [0, restartJitter] first, so that a fleet does not come back at its
  // server in one burst after an outage. The first start has none.
  std::chrono::nanoseconds restartJitter = std::chrono::seconds(60);
  std::chrono::nanoseconds healthPeriod = std::chrono::seconds(10);
  std::chrono::nanoseconds slowHealthPeriod = std::chrono::seconds(30);
  std::chrono::milliseconds healthTimeLimit = std::chrono::seconds(3);
  // A streak above this many checks selects the slow period.
  std::int64_t streakLimit = 12;
  std::chrono::nanoseconds readyDelay = std::chrono::seconds(15);
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(20);
  // Bounds the acknowledgement and the namespace connect each, so a server
  // that accepts the upgrade and goes silent never holds the monitor longer.
  std::chrono::nanoseconds answerWait = std::chrono::seconds(20);
  // The handlers of the event channel, by namespace and event.
  events::NamespaceTable handlers;
  // The host name and server flag of the last inventory report, for the
  // metric tags "host" and "os_type". Empty: no report yet ("" and
  // workstation).
  std::function<std::pair<std::string, bool>()> hostIdentity;
  // Where each start of the work puts the targets of snmp.yml; the metrics
  // execution scrapes those of the same set (MetricsSettings::snmp).
  std::shared_ptr<metrics::SnmpTargetSet> snmpTargets = std::make_shared<metrics::SnmpTargetSet>();
  // What a refused token does once its entry is logged. Empty: record exit
  // code 1, ask the service manager to stop the service (under systemd that
  // stop arrives as a terminate signal, and the main thread ends the process
  // with the code recorded first), then wake the main thread to end it.
  std::function<void()> onUnauthorized;
};

class Program {
 public:
  Program();  // the service's settings, no executions
  Program(ProgramSettings settings, Executions executions);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Makes exit, starts the monitor on its own thread and logs
  // "[DEBUG] <name> started" when debug is on.
  platform::Status Start();
  // Raises exit, waits for the agent's threads at most the grace period,
  // then logs "<name> stopped successfully" (and, first, an error naming the
  // threads still running, if any).
  platform::Status Stop();

  // Null before Start.
  std::shared_ptr<platform::OneShot> exitSignal() const;

  // For tests and the debug log; safe from any thread.
  bool routinesRunning() const { return running_.load(); }
  std::vector<std::string> routineNames() const;
  // Waits, at most `timeout`, for the monitor's thread to end.
  bool waitMonitorEnd(std::chrono::nanoseconds timeout);

 private:
  struct Routine;
  struct Slot;
  struct Monitor;

  void MainMonitor();
  bool ApiHealthy(const std::string& url, const std::string& token);
  void HandleHealthy();
  void HandleUnHealthy();
  void HandleErrorEncounter();
  void HandleReloadWaiting();
  void HandleUnauthorize();

  void startRoutines(bool simpleReload);
  void pauseRoutines();
  void startRoutine(const std::string& name, const Execution& execution,
                    std::chrono::nanoseconds interval);
  std::chrono::nanoseconds drawRestartDelay();

  ProgramSettings settings_;
  Executions executions_;

  std::shared_ptr<platform::OneShot> exit_;
  std::shared_ptr<platform::OneShot> pause_;
  // Set just before pause_ is raised; the current channel's readers drop
  // their raises from then on.
  std::shared_ptr<std::atomic<bool>> paused_;
  std::shared_ptr<platform::OneShot> monitorEnded_;

  // Monitor thread only, but for the mirrors read by tests.
  std::atomic<bool> running_{false};
  bool startedOnce_ = false;
  std::int64_t consecutiveSuccess_ = 0;
  std::int64_t consecutiveFailed_ = 0;
  mutable std::mutex routinesMutex_;  // guards the table for routineNames()
  std::map<std::string, std::shared_ptr<Routine>> routines_;
  // One per routine name, kept across pauses: taken by a run for its
  // duration, so a left-behind run and its successor never overlap.
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// A random delay, uniform in [0, most].
std::chrono::nanoseconds drawDelayWithin(std::chrono::nanoseconds most);

}  // namespace agent
