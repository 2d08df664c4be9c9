// The health monitor: the agent's control loop, on its own thread.

#include "agent/process_end.h"
#include "agent/program.h"
#include "agent/vars.h"
#include "config/config.h"
#include "platform/net/http_client.h"
#include "platform/text_form.h"
#include "platform/thread_group.h"
#include "webreq/call_outcome.h"

namespace agent {

bool Program::ApiHealthy(const std::string& url, const std::string& token) {
  platform::HttpRequest req;
  req.url = url + "/rmm/health";
  req.headers = {{webreq::kTokenHeader, token}};
  req.credentialHeaders = {webreq::kTokenHeader};
  req.timeLimit = settings_.healthTimeLimit;
  // Only the status matters; the body is never read.
  req.wantBody = [](int, const platform::HttpHeaders&) { return false; };
  auto res = platform::httpRequest(req);
  if (!res) {
    ServiceErrorEncounter.raise();
    return false;
  }
  if (res->status == 401) {
    ServiceUnauthorized.raise();
    return false;
  }
  if (res->status <= 305) return true;
  ServiceErrorEncounter.raise();
  return false;
}

void Program::HandleHealthy() {
  consecutiveFailed_ = 0;
  ++consecutiveSuccess_;
  // After a pause the routines start after a random delay, so a fleet that
  // lost its server together does not come back at it in one burst; the
  // monitor's loop starts them when the delay is over.
  if (startedOnce_ && settings_.restartJitter.count() > 0) return;
  ServiceLogger().infoOf("[HEALTH] ", "healthcheck success, starting routines...");
  startRoutines(false);
}

void Program::HandleUnHealthy() {
  consecutiveSuccess_ = 0;
  ++consecutiveFailed_;
}

void Program::HandleErrorEncounter() {
  if (running_) {
    ServiceLogger().warningOf("[HEALTH] ", "error encounter, pausing routines...");
    pauseRoutines();
  }
  ServiceErrorEncounter.rearm();
}

void Program::HandleReloadWaiting() {
  ServiceLogger().debugOf("reload routines needed");
  if (running_) pauseRoutines();
  startRoutines(true);
  ServiceLogger().debugOf("routines reloaded successfully");
  ServiceReloadWaiting.rearm();
}

void Program::HandleUnauthorize() {
  const auto cfg = AppConfig();
  ServiceLogger().errorOf(
      "[HEALTH] ", "Your token: ", platform::maskToken(cfg->Token), " is not authorize.\n",
      "Stopping ", ServiceConfig.name, "...\n",
      "Please correct the token value in configuration file before re-starting service.\n\n",
      "Configuration file path is '", ServiceConfigPath, "'");
  if (settings_.onUnauthorized) {
    settings_.onUnauthorized();
    return;
  }
  // The code is recorded before the stop is asked for: under systemd the
  // stop comes back to us as a terminate signal while systemctl waits, and
  // the main thread then ends the process with this code, not a stop's 0.
  recordEndCode(1);
  // On a thread of its own, so that a Stop arriving meanwhile finds the
  // monitor gone rather than waiting for systemctl, which waits for us.
  auto stopped = std::make_shared<platform::OneShot>();
  platform::agentThreads().spawn(
      "service-stop",
      [stopped] {
        if (ServiceProcess) (void)ServiceProcess->stop();
        stopped->raise();
      },
      platform::ThreadKind::Abandonable);
  (void)platform::waitAnyFor({*exit_, *stopped}, settings_.pauseBound, *settings_.clock);
  // Not stopped by the service manager (no init system, or it refused): the
  // process ends all the same.
  requestEnd(1);
}

// The monitor's loop and what it keeps between wake-ups.
struct Program::Monitor {
  explicit Monitor(Program& program)
      : p(program),
        clock(*program.settings_.clock),
        ticker(program.settings_.healthPeriod, clock),
        delayedStart(program.settings_.healthPeriod, clock) {
    delayedStart.stop();
  }

  void run();

  bool check() {
    const auto cfg = AppConfig();
    return p.ApiHealthy(cfg->URL.API, cfg->Token);
  }
  void idleChecksWhileRunning();
  // Any start or pause makes a pending start stale: it was earned by the
  // idle routines of before, and would start a second set beside running
  // ones.
  void cancelDelayedStart() {
    startPending = false;
    delayedStart.stop();
  }
  void onHealthTick();
  void onDelayedStart();
  void onReload();
  void onError();

  Program& p;
  const platform::Clock& clock;
  platform::Ticker ticker;
  // The routines' delayed start after a pause; idle until a healthy check
  // arms it.
  platform::Ticker delayedStart;
  bool startPending = false;
  bool checksIdle = false;
  platform::SteadyTime pauseBegan{};
};

// Until exit, or a refused token.
void Program::Monitor::run() {
  if (!p.running_ && check()) p.HandleHealthy();
  enum Ready : std::size_t { kExit, kHealthTick, kUnauthorized, kReload, kError, kDelayedStart };
  for (;;) {
    idleChecksWhileRunning();
    const auto got = platform::waitAny({*p.exit_, ticker, ServiceUnauthorized, ServiceReloadWaiting,
                                        ServiceErrorEncounter, delayedStart});
    if (got.index == kExit) break;
    if (got.index == kUnauthorized) {
      p.HandleUnauthorize();
      // Only a test's hook comes back here; the loop is over.
      break;
    }
    switch (got.index) {
      case kHealthTick: onHealthTick(); break;
      case kDelayedStart: onDelayedStart(); break;
      case kReload: onReload(); break;
      case kError: onError(); break;
    }
  }
  if (p.running_) p.pauseRoutines();
  ticker.stop();
}

// While the routines run, a health tick has nothing to do: the ticker is
// stopped then, so the monitor sleeps until something happens instead of
// waking every period for nothing. When they pause it goes on in its old
// phase; a check that fell due while the pause itself lasted is due at once.
void Program::Monitor::idleChecksWhileRunning() {
  if (p.running_ && !checksIdle) {
    ticker.stop();
    checksIdle = true;
  } else if (!p.running_ && checksIdle) {
    ticker.resume(pauseBegan);
    checksIdle = false;
  }
}

// A check while the routines are paused; a long streak either way slows
// the checks down.
void Program::Monitor::onHealthTick() {
  if (p.running_) return;
  if (!check()) {
    p.HandleUnHealthy();
    // The server fell again: the start it had earned is off.
    cancelDelayedStart();
  } else {
    p.HandleHealthy();
    if (!p.running_ && !startPending) {
      startPending = true;
      delayedStart.reset(p.drawRestartDelay());
    }
  }
  const auto& s = p.settings_;
  ticker.reset(p.consecutiveFailed_ > s.streakLimit || p.consecutiveSuccess_ > s.streakLimit
                   ? s.slowHealthPeriod
                   : s.healthPeriod);
}

void Program::Monitor::onDelayedStart() {
  cancelDelayedStart();
  if (p.running_) return;
  ServiceLogger().infoOf("[HEALTH] ", "healthcheck success, starting routines...");
  p.startRoutines(false);
}

void Program::Monitor::onReload() {
  if (p.running_) pauseBegan = clock.now();
  p.HandleReloadWaiting();
  cancelDelayedStart();
}

void Program::Monitor::onError() {
  const bool wasRunning = p.running_;
  if (wasRunning) pauseBegan = clock.now();
  p.HandleErrorEncounter();
  if (wasRunning) cancelDelayedStart();
  // The agents of a fleet lose their server at the same moment; the
  // health checks that follow take a random phase, so that they do
  // not all reach it in the same second when it comes back.
  if (wasRunning && p.settings_.restartJitter.count() > 0) {
    ticker.reset(p.settings_.healthPeriod, drawDelayWithin(p.settings_.healthPeriod));
    checksIdle = false;
  }
}

void Program::MainMonitor() { Monitor(*this).run(); }

}  // namespace agent
