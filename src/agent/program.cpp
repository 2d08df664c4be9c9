#include "agent/program.h"

#include <future>

#include "agent/event_channel.h"
#include "agent/vars.h"
#include "config/config.h"
#include "events/messaging/event_connection.h"
#include "metro/global_tags.h"
#include "metro/snmp_file.h"

namespace agent {

Program::Program() : Program(ProgramSettings{}, Executions{}) {}

Program::Program(ProgramSettings settings, Executions executions)
    : settings_(std::move(settings)),
      executions_(std::move(executions)),
      pause_(std::make_shared<platform::OneShot>()),
      monitorEnded_(std::make_shared<platform::OneShot>()) {}

Program::~Program() {
  if (!exit_) return;
  exit_->raise();
  monitorEnded_->wait();
  if (monitor_.joinable()) monitor_.join();
  // Exit is raised, so every channel is closing; its connection's reader
  // goes last.
  std::unique_lock lock(channels_->mutex);
  channels_->changed.wait_for(lock, std::chrono::seconds(30),
                              [this] { return channels_->running == 0; });
  lock.unlock();
  (void)events::EventConnection::waitForReaders(std::chrono::seconds(10));
}

platform::Status Program::Start() {
  exit_ = std::make_shared<platform::OneShot>();
  monitor_ = std::thread([this] {
    MainMonitor();
    monitorEnded_->raise();
  });
  if (AppConfig()->Debug) ServiceLogger().infoOf("[DEBUG] ", ServiceConfig.name, " started");
  return {};
}

platform::Status Program::Stop() {
  if (exit_) exit_->raise();
  std::this_thread::sleep_for(settings_.stopGrace);
  // The process ends right after: a monitor that has ended is joined, one
  // still in a start (bounded by the channel's waits) is let go, as is every
  // routine thread, so nothing is left to join at the end.
  if (monitor_.joinable()) {
    if (monitorEnded_->isRaised()) {
      monitor_.join();
    } else {
      monitor_.detach();
    }
  }
  ServiceLogger().infof("%v stopped successfully", ServiceConfig.name);
  return {};
}

std::shared_ptr<platform::OneShot> Program::exitSignal() const { return exit_; }

std::vector<std::string> Program::routineNames() const {
  std::lock_guard lock(routinesMutex_);
  std::vector<std::string> names;
  for (const auto& [name, done] : routines_) names.push_back(name);
  return names;
}

bool Program::waitMonitorEnd(std::chrono::nanoseconds timeout) {
  if (!exit_) return true;  // never started
  // Also when Stop let the thread go: the monitor still uses this object.
  if (!monitorEnded_->waitFor(timeout)) return false;
  if (monitor_.joinable()) monitor_.join();
  return true;
}

namespace {

// The body of one periodic routine, on its own thread. It holds its own
// references to the signals: it never touches the routines table, and it may
// finish its last run after the monitor moved on.
void launch(const Execution& execution, const std::string& /*execName*/,
            const std::shared_ptr<platform::OneShot>& done, std::chrono::nanoseconds interval,
            const std::shared_ptr<platform::OneShot>& exit,
            const std::shared_ptr<platform::OneShot>& pause) {
  platform::Ticker ticker(interval);
  for (;;) {
    const auto got = platform::waitAny({*exit, *pause, ticker});
    if (got.index != 2) break;
    // The tick's due time on the steady clock, expressed on the wall clock.
    const auto late = std::chrono::steady_clock::now() - got.tick;
    execution(std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(late));
  }
  ticker.stop();
  done->raise();
}

}  // namespace

void Program::startRoutine(const std::string& name, const Execution& execution,
                           std::chrono::nanoseconds interval) {
  auto done = std::make_shared<platform::OneShot>();
  {
    std::lock_guard lock(routinesMutex_);
    routines_[name] = done;
  }
  std::thread(launch, execution, name, done, interval, exit_, pause_).detach();
}

void Program::startRoutines(bool simpleReload) {
  pause_ = std::make_shared<platform::OneShot>();
  auto cfg = AppConfig();
  if (!cfg->AutoUpdateDisabled && executions_.update) {
    if (!simpleReload) executions_.update(std::chrono::system_clock::now());
    startRoutine("update", executions_.update, AppConfig()->Interval.Update);
  }
  if (executions_.inventory) {
    if (!simpleReload) executions_.inventory(std::chrono::system_clock::now());
    startRoutine("inventory", executions_.inventory, AppConfig()->Interval.Inventory);
  }
  if (!simpleReload && executions_.config) executions_.config(std::chrono::system_clock::now());
  // The configuration run may have replaced AppConfig: what follows uses the
  // record as it is now.
  cfg = AppConfig();
  if (cfg->Metrics) {
    // No metrics routine of this Program runs now: the previous set is paused.
    const auto [host, isServer] =
        settings_.hostIdentity ? settings_.hostIdentity() : std::pair<std::string, bool>{};
    metro::setGlobalTag("host", host);
    metro::setGlobalTag("os_type", isServer ? "server" : "workstation");
    metro::setGlobalTag("token", cfg->Token);
    metro::setGlobalTag("id", cfg->UUID.text());
    if (auto snmp = metro::loadSnmpFile(ServiceWorkingDir); !snmp.ok())
      ServiceLogger().errorOf("[METRICS] ", snmp.error());
    if (executions_.metrics) startRoutine("metrics", executions_.metrics, cfg->Interval.Metrics);
  }

  ChannelParams params;
  params.handlers = settings_.handlers;
  params.readyDelay = settings_.readyDelay;
  params.handshakeTimeout = settings_.handshakeTimeout;
  params.answerWait = settings_.answerWait;
  params.exit = exit_;
  params.pause = pause_;
  auto successInit = std::make_shared<std::promise<bool>>();
  auto started = successInit->get_future();
  {
    std::lock_guard lock(channels_->mutex);
    ++channels_->running;
  }
  std::thread([params, successInit, channels = channels_] {
    WebSocket(params, *successInit);
    std::lock_guard lock(channels->mutex);
    --channels->running;
    channels->changed.notify_all();
  }).detach();
  running_ = started.get();
  // Not running means no routine runs: a failed channel leaves nothing behind.
  if (!running_) pauseRoutines();
}

void Program::pauseRoutines() {
  pause_->raise();
  std::map<std::string, std::shared_ptr<platform::OneShot>> routines;
  {
    std::lock_guard lock(routinesMutex_);
    routines.swap(routines_);
  }
  const bool debug = AppConfig()->Debug;
  for (const auto& [name, done] : routines) {
    done->wait();
    if (debug) ServiceLogger().infoOf("[DEBUG] ", "routine '", name, "' successfully paused");
  }
  running_ = false;
}

}  // namespace agent
