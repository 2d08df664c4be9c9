#include "agent/execution.h"
#include "agent/vars.h"
#include "config/config.h"
#include "metrics/debug_file.h"
#include "platform/duration_text.h"

namespace agent {
namespace {

// The points go to the same server every few seconds: its connection is
// kept from one run to the next where the server allows it. A run finds it
// busy only beside a run left behind, and then makes its own.
struct KeptConnection {
  std::mutex mutex;
  platform::HttpConnection connection;
};

KeptConnection& keptConnection() {
  // Never destroyed: a run left behind may still use it as the process ends.
  static auto* kept = new KeptConnection;
  return *kept;
}

platform::Duration since(ExecTime start, const platform::Clock& clock) {
  return clock.wallNow() - start;
}

// The entry of a failed write; one that stands for more writes than its own
// says how many failed since the entry before it.
void logSendFailure(const platform::Error& err, std::int64_t failedWrites) {
  if (failedWrites <= 1) {
    ServiceLogger().errorOf("[METRICS] ", "failed sending: ", err);
    return;
  }
  ServiceLogger().errorOf("[METRICS] ", "failed sending: ", err, " (", failedWrites,
                          " writes failed since the last entry)");
}

}  // namespace

void ExecutionMetrics(ExecTime execTime, const MetricsSettings& settings) {
  metrics::WriteOutage& outage = *settings.outage;
  // Before the collection, whose length varies from run to run.
  const platform::SteadyTime runStart = settings.clock->now();
  // A scrape of an SNMP target must not run into the next run. Its points
  // come as line text, made as each target's scrape ends, but for the debug
  // dump, which reads them point by point.
  const metrics::Collected collected =
      settings.collect
          ? settings.collect()
          : metrics::Get(AppConfig()->Interval.Metrics, platform::systemClock(),
                         settings.snmp.get(),
                         AppConfig()->Debug ? metrics::SnmpForm::Points : metrics::SnmpForm::Lines);
  for (const platform::Error& notice : collected.notices) {
    ServiceLogger().errorOf("[METRICS] ", notice);
    logErrorCause("[METRICS] ", notice);
  }
  for (const metrics::LogNote& change : collected.changes) {
    if (change.level == metrics::LogNote::Level::Warning)
      ServiceLogger().warningOf("[METRICS] ", change.text);
    else
      ServiceLogger().infoOf("[METRICS] ", change.text);
  }
  if (!collected.err.ok()) {
    // A partial snapshot is not sent: the series of the missing module
    // would show a gap that looks like the host's own doing.
    ServiceLogger().errorOf("[METRICS] ", "scraping failed on: ", collected.err.error());
    logErrorCause("[METRICS] ", collected.err.error());
    return;
  }

  // Debug is read at each use: a configuration adopted meanwhile counts.
  if (AppConfig()->Debug) {
    // The dump is a convenience for whoever looks at the host; a failed
    // write must not cost the server its points.
    (void)metrics::WriteDebugFile(collected.points, settings.debugFile);
  }
  ServiceLogger().debugOf("[METRICS] ",
                          "collecting success in: ", since(execTime, *settings.clock));
  const ExecTime sendStart = settings.clock->wallNow();

  auto& kept = keptConnection();
  std::unique_lock keeping(kept.mutex, std::try_to_lock);
  metrics::SendSettings send = settings.send;
  send.connection = keeping.owns_lock() ? &kept.connection : nullptr;
  const auto sent =
      metrics::Send(AppConfig()->URL.Metrics, collected.points, collected.lines, send);
  if (!sent.err.ok()) {
    // The database is a server of its own, which the rest of the agent does
    // not need: a failed write costs this run's points and nothing else. The
    // next run writes again; no pause, so the event channel stays up.
    const platform::Error& err = sent.err.error();
    if (const auto failedWrites = outage.failed(err.message, runStart, AppConfig()->Debug)) {
      logSendFailure(err, *failedWrites);
      logErrorCause("[METRICS] ", err);
    }
    return;
  }
  if (const auto end = outage.sent()) {
    if (end->heldBack > 0) logSendFailure(platform::Error(end->lastText), end->heldBack);
    ServiceLogger().infoOf("[METRICS] ", "sending again");
  }
  if (sent.dropped) {
    // Retrying cannot mend this batch, so it is no error of the run; but
    // points that never reach the server should leave a trace.
    ServiceLogger().warningOf("[METRICS] ", "points dropped by the server: ", *sent.dropped);
  }
  ServiceLogger().debugOf("[METRICS] ",
                          "successfully sent metrics in: ", since(sendStart, *settings.clock));
}

}  // namespace agent
