#pragma once
// The event channel the scheduler opens at each start of the routines: a
// WebSocket connection to the API joined to the namespace "rmm", on which the
// server sends tasks. It has no reconnection loop of its own: a lost
// connection raises the error-encounter event and the next start of the
// routines opens a new channel.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "events/messaging/event_handler.h"
#include "platform/sync_events.h"

namespace agent {

struct ChannelParams {
  events::NamespaceTable handlers;
  std::chrono::nanoseconds readyDelay{};
  std::chrono::nanoseconds handshakeTimeout{};
  std::chrono::nanoseconds answerWait{};
  // The ready announcer's delay runs on it.
  const platform::Clock* clock = &platform::systemClock();
  std::shared_ptr<platform::OneShot> exit;
  std::shared_ptr<platform::OneShot> pause;
  // True from the moment `pause` is raised: a handler that outlives the
  // channel (a configuration run still in its request) reports to nobody,
  // as a routine left behind by a pause does.
  std::shared_ptr<const std::atomic<bool>> paused;
};

// Runs one channel on the calling thread until it ends (pause, exit or a lost
// connection). Sets `successInit` exactly once: true when "rmm" is connected
// and the ready announcer started, false when the channel did not come up
// (after raising the error-encounter event). Reads the token, UUID and API
// URL from AppConfig as they are now.
void WebSocket(const ChannelParams& params, std::promise<bool>& successInit);

// The API URL as the event channel dials it: "http://" becomes "ws://",
// "https://" becomes "wss://" (lower case only), anything else is kept; then
// "/rmm/ws/" and the UUID.
std::string eventChannelUrl(const std::string& apiUrl, const std::string& uuid);

}  // namespace agent
