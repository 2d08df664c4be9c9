// Program's WebSocket: one run of the event channel, from dialling to close.
#include "agent/event_channel.h"
#include "agent/program.h"
#include "agent/vars.h"
#include "config/config.h"
#include "events/messaging/event_connection.h"
#include "events/messaging/event_namespace.h"
#include "platform/thread_group.h"
#include "webreq/call_outcome.h"

namespace agent {

void WebSocket(const ChannelParams& params, std::promise<bool>& successInit) {
  const auto cfg = AppConfig();
  platform::WsOptions transport;
  transport.headers.push_back({webreq::kTokenHeader, cfg->Token});
  transport.handshakeTimeout = params.handshakeTimeout;

  auto opened =
      events::EventConnection::Open(eventChannelUrl(cfg->URL.API, cfg->UUID.text()), transport,
                                    params.handlers, params.answerWait, params.paused);
  if (!opened) {
    ServiceLogger().errorOf("[WEBSOCKET] ",
                            "Echec pendant la communication avec le websocket: ", opened.error());
    ServiceErrorEncounter.raise();
    successInit.set_value(false);
    return;
  }
  auto conn = *opened;
  auto ns = conn->ConnectNamespace("rmm", params.answerWait);
  if (!ns) {
    ServiceLogger().errorOf("[WEBSOCKET] ",
                            "Echec à la connexion à l'espace de nom du Websocket: ", ns.error());
    ServiceErrorEncounter.raise();
    successInit.set_value(false);
    conn->Close();
    return;
  }

  // The announcer takes the signals as they are now: a pause or a stop
  // before the delay is over means "ready" is never sent.
  platform::agentThreads().spawn("announcer", [rmm = *ns, exit = params.exit, pause = params.pause,
                                               delay = params.readyDelay, clock = params.clock] {
    if (platform::waitAnyFor({*exit, *pause}, delay, *clock)) return;
    if (!events::Emit(rmm, "ready", "")) {
      ServiceLogger().errorOf("[WEBSOCKET] ",
                              "Impossible d'envoyer un message au serveur à travers le websocket");
    }
  });
  successInit.set_value(true);

  const auto got = platform::waitAny({*params.exit, *params.pause, conn->closeNotification()});
  if (got.index == 2) ServiceErrorEncounter.raise();
  ServiceLogger().debugOf("[WEBSOCKET] ", "websocket closed");
  conn->Close();
}

}  // namespace agent
