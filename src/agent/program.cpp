#include "agent/program.h"

#include <algorithm>
#include <exception>
#include <future>
#include <random>

#include "agent/event_channel.h"
#include "agent/vars.h"
#include "config/config.h"
#include "metrics/global_tags.h"
#include "metrics/snmp_file.h"
#include "platform/duration_text.h"
#include "platform/host/memory_use.h"
#include "platform/thread_group.h"

namespace agent {

// One started routine, shared by the monitor's table and its thread.
struct Program::Routine {
  platform::OneShot done;
  // Set when a pause gave up waiting for it: whatever its run reports late
  // to the monitor is dropped.
  std::atomic<bool> leftBehind{false};
};

// A routine name's right to run, held for the length of one run.
struct Program::Slot {
  std::mutex running;
};

Program::Program() : Program(ProgramSettings{}, Executions{}) {}

Program::Program(ProgramSettings settings, Executions executions)
    : settings_(std::move(settings)),
      executions_(std::move(executions)),
      pause_(std::make_shared<platform::OneShot>()),
      paused_(std::make_shared<std::atomic<bool>>(false)),
      monitorEnded_(std::make_shared<platform::OneShot>()) {}

Program::~Program() {
  if (!exit_) return;
  exit_->raise();
  // The monitor uses this object; it is bounded by the pause bound and the
  // channel's waits, so a healthy test never comes near this limit.
  (void)monitorEnded_->waitFor(settings_.pauseBound + settings_.stopGrace);
  (void)platform::agentThreads().waitFor(platform::systemClock().now() + settings_.stopGrace);
}

platform::Status Program::Start() {
  exit_ = std::make_shared<platform::OneShot>();
  // Each routine reports its own failures; this catches what escapes the
  // other threads, so that a bug costs an entry, not the process.
  platform::agentThreads().onEscape([](const std::string& name, const std::string& what) {
    ServiceLogger().errorOf("[ERROR] ", "thread '", name, "' failed: ", what);
  });
  platform::agentThreads().spawn("monitor", [this, ended = monitorEnded_] {
    MainMonitor();
    ended->raise();
  });
  ServiceLogger().debugOf(ServiceConfig.name, " started");
  return {};
}

platform::Status Program::Stop() {
  if (exit_) exit_->raise();
  auto& threads = platform::agentThreads();
  if (!threads.waitFor(platform::systemClock().now() + settings_.stopGrace)) {
    std::string names;
    for (const auto& name : threads.liveNames()) names += (names.empty() ? "" : ", ") + name;
    ServiceLogger().errorOf("[ERROR] ", "still running after ",
                            platform::durationText(settings_.stopGrace), ", left behind: ", names);
  }
  ServiceLogger().infoOf(ServiceConfig.name, " stopped successfully");
  return {};
}

std::shared_ptr<platform::OneShot> Program::exitSignal() const { return exit_; }

std::vector<std::string> Program::routineNames() const {
  std::lock_guard lock(routinesMutex_);
  std::vector<std::string> names;
  for (const auto& [name, routine] : routines_) names.push_back(name);
  return names;
}

bool Program::waitMonitorEnd(std::chrono::nanoseconds timeout) {
  if (!exit_) return true;  // never started
  return monitorEnded_->waitFor(timeout);
}

namespace {

struct RoutineRun {
  Execution execution;
  std::string name;
  std::chrono::nanoseconds interval;
  const platform::Clock* clock;
  std::shared_ptr<platform::OneShot> exit;
  std::shared_ptr<platform::OneShot> pause;
};

constexpr std::chrono::minutes kReleaseHeapAfterRunsOf{1};
// A frequent run that leaves more than this free gives it back too: a
// metrics run of a rack of SNMP targets holds a few dozen scrapes' buffers
// and the line text of thousands of points for a moment, and kept, those
// pages would stay resident between runs. Above what a run of the host
// metrics alone frees, so such a run gives nothing back and takes nothing
// again.
constexpr std::size_t kReleaseHeapAbove = std::size_t{1} << 20;

// One run, with whatever it throws reported like any other failure: the
// thread that runs it (a routine's, or the monitor's for the runs made at a
// start) must survive its work.
void runOnce(const Execution& execution, const std::string& name, ExecTime execTime) {
  try {
    execution(execTime);
    return;
  } catch (const std::exception& e) {
    ServiceLogger().errorOf("[ERROR] ", "routine '", name, "' failed: ", e.what());
  } catch (...) {
    ServiceLogger().errorOf("[ERROR] ", "routine '", name, "' failed");
  }
  ServiceErrorEncounter.raise();
}

}  // namespace

void Program::startRoutine(const std::string& name, const Execution& execution,
                           std::chrono::nanoseconds interval) {
  auto routine = std::make_shared<Routine>();
  auto& slot = slots_[name];
  if (!slot) slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(routinesMutex_);
    routines_[name] = routine;
  }
  RoutineRun run{execution, name, interval, settings_.clock, exit_, pause_};
  platform::agentThreads().spawn(name, [run, routine, slot] {
    // Reports raised after a pause gave up on this routine reach nobody.
    platform::dropLateRaises(&routine->leftBehind);
    platform::Ticker ticker(run.interval, *run.clock);
    for (;;) {
      const auto got = platform::waitAny({*run.exit, *run.pause, ticker});
      if (got.index != 2) break;
      std::unique_lock busy(slot->running, std::try_to_lock);
      // Its predecessor, left behind, is still in a run: skip this tick.
      if (!busy.owns_lock()) continue;
      // The tick's due time on the steady clock, expressed on the wall clock.
      const auto late = run.clock->now() - got.tick;
      runOnce(run.execution, run.name,
              run.clock->wallNow() -
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(late));
      // A run that comes rarely (inventory, configuration, update) leaves
      // freed memory behind for minutes; one that comes every few seconds
      // would only take it again.
      if (run.interval >= kReleaseHeapAfterRunsOf || platform::freeHeapBytes() > kReleaseHeapAbove)
        platform::releaseFreeHeap();
    }
    ticker.stop();
    routine->done.raise();
  });
}

void Program::startRoutines(bool simpleReload) {
  pause_ = std::make_shared<platform::OneShot>();
  paused_ = std::make_shared<std::atomic<bool>>(false);
  const auto now = [this] { return settings_.clock->wallNow(); };
  auto cfg = AppConfig();
  if (!cfg->AutoUpdateDisabled && executions_.update) {
    if (!simpleReload) runOnce(executions_.update, "update", now());
    startRoutine("update", executions_.update, AppConfig()->Interval.Update);
  }
  if (executions_.inventory) {
    if (!simpleReload) runOnce(executions_.inventory, "inventory", now());
    startRoutine("inventory", executions_.inventory, AppConfig()->Interval.Inventory);
  }
  if (!simpleReload && executions_.config) runOnce(executions_.config, "config", now());
  // The configuration run may have replaced AppConfig: what follows uses the
  // record as it is now.
  cfg = AppConfig();
  if (cfg->Metrics) {
    // No metrics routine of this Program runs now: the previous set is paused.
    const auto [host, isServer] =
        settings_.hostIdentity ? settings_.hostIdentity() : std::pair<std::string, bool>{};
    metrics::setGlobalTag("host", host);
    metrics::setGlobalTag("os_type", isServer ? "server" : "workstation");
    metrics::setGlobalTag("token", cfg->Token);
    metrics::setGlobalTag("id", cfg->UUID.text());
    for (const platform::Error& refused :
         metrics::loadSnmpFile(ServiceWorkingDir, *settings_.snmpTargets))
      ServiceLogger().errorOf("[METRICS] ", refused);
    if (executions_.metrics) startRoutine("metrics", executions_.metrics, cfg->Interval.Metrics);
  }

  ChannelParams params;
  params.handlers = settings_.handlers;
  params.readyDelay = settings_.readyDelay;
  params.handshakeTimeout = settings_.handshakeTimeout;
  params.answerWait = settings_.answerWait;
  params.clock = settings_.clock;
  params.exit = exit_;
  params.pause = pause_;
  params.paused = paused_;
  auto successInit = std::make_shared<std::promise<bool>>();
  auto started = successInit->get_future();
  platform::agentThreads().spawn("channel",
                                 [params, successInit] { WebSocket(params, *successInit); });
  // Bounded: the channel's handshake and its two answers each have a limit.
  running_ = started.get();
  // The first start is over: what only it needed leaves memory.
  if (running_ && !startedOnce_) platform::releaseStartupMemory();
  startedOnce_ = true;
  // Not running means no routine runs: a failed channel leaves nothing behind.
  if (!running_) pauseRoutines();
}

void Program::pauseRoutines() {
  *paused_ = true;
  pause_->raise();
  std::map<std::string, std::shared_ptr<Routine>> routines;
  {
    std::lock_guard lock(routinesMutex_);
    routines.swap(routines_);
  }
  const auto giveUp = settings_.clock->now() + settings_.pauseBound;
  for (const auto& [name, routine] : routines) {
    const auto left = giveUp - settings_.clock->now();
    if (!routine->done.waitFor(std::max(left, std::chrono::nanoseconds(0)), *settings_.clock)) {
      routine->leftBehind = true;
      ServiceLogger().errorOf("[ERROR] ", "routine '", name, "' still running after ",
                              platform::durationText(settings_.pauseBound),
                              ": left behind, its result will be dropped");
      continue;
    }
    ServiceLogger().debugOf("routine '", name, "' successfully paused");
  }
  running_ = false;
}

std::chrono::nanoseconds drawDelayWithin(std::chrono::nanoseconds most) {
  if (most <= std::chrono::nanoseconds(0)) return {};
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> pick(0, most.count());
  return std::chrono::nanoseconds(pick(random));
}

std::chrono::nanoseconds Program::drawRestartDelay() {
  return drawDelayWithin(settings_.restartJitter);
}

}  // namespace agent
