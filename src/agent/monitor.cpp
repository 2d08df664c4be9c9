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

void Program::MainMonitor() {
  const platform::Clock& clock = *settings_.clock;
  platform::Ticker ticker(settings_.healthPeriod, clock);
  // The routines' delayed start after a pause; idle until a healthy check
  // arms it.
  platform::Ticker delayedStart(settings_.healthPeriod, clock);
  delayedStart.stop();
  bool startPending = false;
  // Any start or pause makes a pending start stale: it was earned by the
  // idle routines of before, and would start a second set beside running
  // ones.
  auto cancelDelayedStart = [&] {
    startPending = false;
    delayedStart.stop();
  };
  auto check = [this] {
    const auto cfg = AppConfig();
    return ApiHealthy(cfg->URL.API, cfg->Token);
  };
  if (!running_ && check()) HandleHealthy();

  // While the routines run, a health tick has nothing to do: the ticker is
  // stopped then, so the monitor sleeps until something happens instead of
  // waking every period for nothing. When they pause it goes on in its old
  // phase; a check that fell due while the pause itself lasted is due at once.
  bool checksIdle = false;
  platform::SteadyTime pauseBegan{};

  enum Ready : std::size_t { kExit, kHealthTick, kUnauthorized, kReload, kError, kDelayedStart };
  for (;;) {
    if (running_ && !checksIdle) {
      ticker.stop();
      checksIdle = true;
    } else if (!running_ && checksIdle) {
      ticker.resume(pauseBegan);
      checksIdle = false;
    }
    const auto got = platform::waitAny({*exit_, ticker, ServiceUnauthorized, ServiceReloadWaiting,
                                        ServiceErrorEncounter, delayedStart});
    if (got.index == kExit) break;
    switch (got.index) {
      case kHealthTick: {
        if (running_) break;
        if (!check()) {
          HandleUnHealthy();
          // The server fell again: the start it had earned is off.
          cancelDelayedStart();
        } else {
          HandleHealthy();
          if (!running_ && !startPending) {
            startPending = true;
            delayedStart.reset(drawRestartDelay());
          }
        }
        ticker.reset(consecutiveFailed_ > settings_.streakLimit ||
                             consecutiveSuccess_ > settings_.streakLimit
                         ? settings_.slowHealthPeriod
                         : settings_.healthPeriod);
        break;
      }
      case kDelayedStart:
        cancelDelayedStart();
        if (running_) break;
        ServiceLogger().infoOf("[HEALTH] ", "healthcheck success, starting routines...");
        startRoutines(false);
        break;
      case kUnauthorized:
        HandleUnauthorize();
        // Only a test's hook comes back here; the loop is over.
        if (running_) pauseRoutines();
        ticker.stop();
        return;
      case kReload:
        if (running_) pauseBegan = clock.now();
        HandleReloadWaiting();
        cancelDelayedStart();
        break;
      case kError: {
        const bool wasRunning = running_;
        if (wasRunning) pauseBegan = clock.now();
        HandleErrorEncounter();
        if (wasRunning) cancelDelayedStart();
        // The agents of a fleet lose their server at the same moment; the
        // health checks that follow take a random phase, so that they do
        // not all reach it in the same second when it comes back.
        if (wasRunning && settings_.restartJitter.count() > 0) {
          ticker.reset(settings_.healthPeriod, drawDelayWithin(settings_.healthPeriod));
          checksIdle = false;
        }
        break;
      }
    }
  }
  if (running_) pauseRoutines();
  ticker.stop();
}

}  // namespace agent
